/*
 * Checks how speech is judged from its text alone. The text is first seen as plain words, then
 * sorted into yes/no classes such as a stop request, a goodbye or a dictated number. An agent's
 * line is also sorted by what it asks for. The last test works on a whole chat history, where the
 * agent's last words and the caller's answer decide whether a hang-up is held. The cases mix
 * Romanian, English, Italian and Spanish, with no language passed in.
 */
#include "engine/speech/turn.h"

#include <gtest/gtest.h>

namespace vortell::engine {
namespace {

using providers::ChatMessage;

// Words come out in lower case and without accents, and punctuation is stripped at their edges but
// kept inside: "--Bună--ziua," becomes "buna--ziua". A piece with nothing but punctuation gives no
// word.
TEST(Turn, Words) {
    EXPECT_EQ(words("Uh-huh, OK..."), (std::vector<std::string>{"uh-huh", "ok"}));
    EXPECT_EQ(words("--Bună--ziua, domnule!"), (std::vector<std::string>{"buna--ziua", "domnule"}));
    EXPECT_EQ(words(" - ¿Dígame? "), (std::vector<std::string>{"digame"}));
    EXPECT_TRUE(words("...").empty());
}

struct BoolCase {
    const char* text;
    bool expected;
};

// One loop serves every classifier, so the function's name and the text go into the message to
// tell which case failed.
void check(bool (*f)(std::string_view), std::initializer_list<BoolCase> cases, const char* name) {
    for (const auto& c : cases) EXPECT_EQ(f(c.text), c.expected) << name << ": " << c.text;
}

TEST(Turn, ShortTextClasses) {
    // Position matters: "stai" as the second word counts, but after "Îmi pare rău" it doesn't.
    check(has_stop_word,
          {{"Stai puțin", true}, {"Bine, stai", true}, {"Îmi pare rău, stai", false}, {"Scusi, un attimo", true},
           {"Okay wait", true}, {"", false}, {"Perdón", true}},
          "has_stop_word");
    // Three short words of agreement pass and five don't, and one word with content ("vreau") is
    // enough to refuse the phrase.
    check(is_backchannel,
          {{"Da, da, sigur", true}, {"mhm", true}, {"Uh-huh.", true}, {"da da da da da", false},
           {"Sì, certo", true}, {"Vale, perfecto", true}, {"Da, vreau", false}, {"", false}},
          "is_backchannel");
    check(is_line_check,
          {{"Alo? Bună ziua!", true}, {"Alo, vreau o programare", false}, {"Sărut mâna", true}, {"¿Diga?", true},
           {"Pronto, buongiorno", true}, {"Hello hello", true}, {"", false}},
          "is_line_check");
    // Whole words are compared: "Papa" doesn't pass for "Pa", nor "Revederea" for "la revedere".
    check(is_goodbye,
          {{"Mulțumesc, la revedere!", true}, {"Pa!", true}, {"Papa", false}, {"Bye bye", true},
           {"Buona giornata a lei", true}, {"Hasta mañana", true}, {"Revederea a fost plăcută", false},
           {"Que tenga un buen día", true}},
          "is_goodbye");
    // "doi trei" reads as digits being dictated, while one number word after "am" doesn't. A
    // question mark also rules it out, but trailing dots don't.
    check(ends_with_digits,
          {{"07 22", true}, {"doi trei", true}, {"am doi", false}, {"trei și", false}, {"doi?", false},
           {"numărul e 0722...", true}, {"douăzeci și doi", true}, {"tre quattro", true}, {"cinco", true},
           {"bine", false}, {"", false}},
          "ends_with_digits");
    check(expects_reply,
          {{"Cu ce vă pot ajuta?", true}, {"Spuneți-mi numele, vă rog.", true}, {"Let me know when.", true},
           {"Mi dica pure.", true}, {"Vă mulțumesc.", false}},
          "expects_reply");
}

TEST(Turn, WhatAnAgentLineAsksFor) {
    struct Case {
        const char* text;
        AskKind expected;
    };
    // An open question ("Când") or a choice with "sau" isn't a yes/no question, though it ends in
    // a question mark. A request for a number needs no question mark, and an address counts as one
    // too.
    const Case cases[] = {
        {"Îmi spuneți numărul de telefon, vă rog.", AskKind::number},
        {"Doriți o programare?", AskKind::yes_no},
        {"Doriți marți sau miercuri?", AskKind::none},
        {"Când vă este comod?", AskKind::none},
        {"Am notat. Care este codul poștal?", AskKind::number},
        {"Am notat codul. Doriți confirmare?", AskKind::yes_no},  // only the last sentence counts
        {"Mi può dare il suo indirizzo?", AskKind::number},
        {"¿Me dicta su DNI, por favor?", AskKind::number},
        {"Perfecto, gracias.", AskKind::none},
        {"Vă aștept.", AskKind::none},
        {"?", AskKind::yes_no},
        {"   ", AskKind::none},
        {"Is that all?  ", AskKind::yes_no},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_ask(c.text), c.expected) << c.text;
}

TEST(Turn, HoldSilentHangup) {
    const auto agent = [](const char* t) { return ChatMessage::assistant(t); };
    const auto caller = [](const char* t) { return ChatMessage::user(t); };
    EXPECT_FALSE(hold_silent_hangup({}));
    EXPECT_TRUE(hold_silent_hangup({agent("Cu ce vă pot ajuta?"), caller("Aș vrea o programare")}));
    EXPECT_FALSE(hold_silent_hangup({agent("Cu ce vă pot ajuta?"), caller("La revedere")}));
    EXPECT_FALSE(hold_silent_hangup({caller("Bună"), agent("Vă mulțumesc.")}));
    EXPECT_FALSE(hold_silent_hangup({agent("Am notat programarea."), caller("Bine")}));
    // An agent message without text (tool calls only) is passed over.
    EXPECT_TRUE(hold_silent_hangup({agent("Ce zi preferați?"), caller("Marți"), agent("  "), ChatMessage::tool_result("1", "ok"),
                                    caller("Deci?")}));
    EXPECT_TRUE(hold_silent_hangup({ChatMessage::system("x"), caller("Alo")}));
}

}  // namespace
}  // namespace vortell::engine
