/*
 * Checks how a transcript is judged: assess() gives one verdict, which is discard, clear, or
 * unclear for a stated cause. The helper test pins the measures on their own: normalized text,
 * known phrases, repetition and foreign letters. The last test covers the note that wraps an
 * unclear text in the language of the call.
 */
#include "engine/speech/stt_filter.h"

#include <gtest/gtest.h>

namespace vortell::engine {
namespace {

using V = TranscriptVerdict;

struct AssessCase {
    const char* text;
    V expected;
    // 0 to 3 select Romanian, English, Italian and Spanish, as the notes in the last test show; 4
    // skips the script check.
    std::uint8_t script = 0;
    bool has_logprob = false;
    // Shifts the log-probability limit: -1.2 passes with 3 tokens and fails with 4, while -1.6
    // fails with 3 already.
    std::uint64_t tokens = 0;
    float logprob = 0;
};

TEST(SttFilter, AssessJudgesTranscripts) {
    // About a hundred Latin letters and one Greek one.
    const std::string one_greek =
        "Buna ziua, as dori sa fac o programare pentru saptamana viitoare la medicul de familie, va rog frumos α";
    // Rows sit in pairs on both sides of a limit. Ten times "da" is 29 bytes and gets judged for
    // repetition, seven times is 20 and does not.
    const AssessCase cases[] = {
        {"", V::discard},
        {"   \t", V::discard},
        {"...", V::discard},
        {"?!", V::discard},
        {"Mulțumim pentru vizionare!", V::discard},
        {"  Thanks for watching.  ", V::discard},
        {"Subtitrare: Ion", V::discard},  // the phrase with a few bytes around it
        {"Vă mulțumim pentru vizionare, pe curând la revedere", V::clear},  // more than 12 bytes around
        {"Bună ziua, aș vrea o programare", V::clear},
        {"Привет, мне нужна помощь", V::unclear_foreign_script},
        {"da бы", V::unclear_foreign_script},                       // two Cyrillic letters
        {one_greek.c_str(), V::clear},                               // one Greek letter among 100 Latin
        {"Привет", V::clear, 4},                                     // no script check for a multilingual call
        {"Quiero una cita mañana", V::clear, 3},
        {"Quiero una cita mañana", V::clear, 0},                    // one foreign letter of 19 is tolerated
        {"Mañana en España", V::unclear_foreign_script, 0},         // two are not
        {"da da da da da da da da da da", V::unclear_repetitive},
        {"da da da da da da da", V::clear},                          // under 24 bytes: never repetitive
        {"Aș vrea o programare", V::clear, 0, true, 3, -1.2f},
        {"Aș vrea o programare", V::unclear_low_confidence, 0, true, 4, -1.2f},
        {"Aș vrea o programare", V::unclear_low_confidence, 0, true, 3, -1.6f},
        {"Aș vrea o programare", V::clear, 0, false, 4, -9.0f},      // no log-probability reported
    };
    // The call takes tokens before script, while a row lists script first; both are integers, so a
    // swap could compile unnoticed.
    for (const auto& c : cases)
        EXPECT_EQ(assess(c.text, c.has_logprob, c.tokens, c.script, c.logprob), c.expected) << c.text;
}

TEST(SttFilter, Helpers) {
    EXPECT_EQ(normalize("Mulțumim pentru  vizionare!"), "multumim pentru vizionare");
    // The hyphen turns into a space, so the two words stay apart for phrase matching.
    EXPECT_EQ(normalize("Abonați-vă!"), "abonati va");
    EXPECT_TRUE(is_hallucination("¿?"));
    EXPECT_TRUE(is_hallucination("Sottotitoli creati dalla comunità Amara.org"));
    EXPECT_FALSE(is_hallucination("Mă abonez mâine la revista"));
    // Exactly 1, since a text this short is not measured.
    EXPECT_EQ(compression_ratio("short"), 1.0f);
    EXPECT_GT(compression_ratio("da da da da da da da da da da"), 2.4f);
    EXPECT_LT(compression_ratio("Aș dori o programare pentru mâine dimineață la ora zece."), 1.5f);
    // The ţ with a cedilla counts as Romanian too, beside the ț with a comma.
    EXPECT_EQ(foreign_letters("Știință și ţară", 0), (std::pair<std::size_t, float>{0, 0.0f}));
    // One foreign letter of five gives 0.2; Italian, below, accepts the same "à".
    EXPECT_EQ(foreign_letters("città", 1), (std::pair<std::size_t, float>{1, 0.2f}));
    EXPECT_EQ(foreign_letters("città", 2).first, 0u);
    // Without letters the share is 0, not a division by zero.
    EXPECT_EQ(foreign_letters("...", 0), (std::pair<std::size_t, float>{0, 0.0f}));
    // An unknown script finds nothing foreign, whereas unclear_for_llm() falls back to Romanian
    // for one.
    EXPECT_EQ(foreign_letters("ñññ", 7), (std::pair<std::size_t, float>{0, 0.0f}));
    EXPECT_EQ(unclear_reason(V::unclear_repetitive), UnclearReason::repetitive);
    EXPECT_FALSE(unclear_reason(V::clear));
}

TEST(SttFilter, UnclearTextsForTheModel) {
    EXPECT_EQ(unclear_for_llm("  ce zi  ", 0), "[Replică neclară — transcrierea e probabil greșită: „ce zi”]");
    EXPECT_EQ(unclear_for_llm("what", 1), "[Unclear audio — the transcription is probably wrong: \"what\"]");
    EXPECT_EQ(unclear_for_llm("cosa", 2), "[Audio poco chiaro — la trascrizione è probabilmente sbagliata: «cosa»]");
    EXPECT_EQ(unclear_for_llm("qué", 3), "[Audio poco claro — la transcripción probablemente es errónea: «qué»]");
    EXPECT_EQ(unclear_for_llm("x", 9), "[Replică neclară — transcrierea e probabil greșită: „x”]");
}

}  // namespace
}  // namespace vortell::engine
