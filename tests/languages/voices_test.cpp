// Voice choice per language: which voice of a provider speaks a language, the gender of the
// voice in use, and the local voice to propose.
#include "languages/voices.h"
#include "stage_builders.h"

#include <gtest/gtest.h>

namespace vortell::languages {
namespace {

using models::AgentInput;
using models::AgentLanguage;
using models::StageConfig;
using models::StageKind;
using providers::VoiceOption;

using test::cloud;
using test::local;

// Fills in the local voices alone; recognisers and providers' voice lists stay empty, so a test
// that needs a list adds it with set_listed.
VoiceShelf shelf_with(bool kokoro, bool supertonic, std::vector<PiperVoice> piper = {}) {
    VoiceShelf s;
    s.kokoro = kokoro;
    s.supertonic = supertonic;
    s.piper = std::move(piper);
    return s;
}

// The order matters: mihai stands before the other Romanian voice, and the tests that ask for ro
// expect the first match.
const std::vector<PiperVoice> kPiper = {{"piper-en_US-amy-medium", "en-US"},
                                        {"piper-ro_RO-mihai-medium", "ro-RO"},
                                        {"piper-ro_RO-other", "ro_RO"}};

// One call of voice_for and its result. The code is the bare language, such as "ro" or "fil", with
// no region.
struct VoiceCase {
    const char* what;
    StageConfig stage;
    const char* code;
    VoiceShelf shelf;
    std::optional<StageConfig> expected;  // nullopt: cannot speak it
};

class VoiceFor : public ::testing::TestWithParam<VoiceCase> {};

TEST_P(VoiceFor, AdaptsTheStageOrRefuses) {
    const auto& c = GetParam();
    // Compares the whole stage, so a changed model counts as much as a changed voice.
    EXPECT_EQ(voice_for(c.stage, c.code, c.shelf), c.expected) << c.what;
}

const StageConfig kOpenAi = cloud("openai", "gpt-4o-mini-tts", "alloy");
const StageConfig kMultiV2 = cloud("elevenlabs", "eleven_multilingual_v2", "v");
const StageConfig kFlashV2 = cloud("elevenlabs", "eleven_flash_v2", "v");
// Sibling models have different language sets: this one keeps hu, while kFlashV2 refuses
// everything tried on it but en. A rule for one must not be extended to the other by the likeness
// of their names.
const StageConfig kFlashV25 = cloud("elevenlabs", "eleven_flash_v2_5", "v");
const StageConfig kV3 = cloud("elevenlabs", "eleven_v3", "v");
const StageConfig kCoda = cloud("rime", "coda", "astra");
const StageConfig kMist = cloud("rime", "mistv2", "astra");
// The language is part of the voice id here, so moving to Spanish means another id,
// aura-2-celeste-es, under the same model.
const StageConfig kThalia = cloud("deepgram", "aura-2", "aura-2-thalia-en");
// Emil is male and Alina, below, is female. With no list on the shelf, that gender picks the
// default for another language: Emil becomes Diego for it, Alina becomes Elvira for es.
const StageConfig kEmil = cloud("azure_speech", "neural", "ro-RO-EmilNeural");
// Its model is not neural, but the Spanish default is, so adapting this stage changes the model
// together with the voice.
const StageConfig kAlina = cloud("azure_speech", "mai-voice-2", "ro-RO-AlinaNeural");
// A Romanian model that is not in kPiper. Asking for ro therefore can't keep it and has to take
// the first Romanian voice.
const StageConfig kPiperMissing = local("local_piper", "piper-ro_RO-gone");
const StageConfig kPiperMihai = local("local_piper", "piper-ro_RO-mihai-medium");
const StageConfig kHeart = local("local_kokoro", "kokoro-82m-v1", "af_heart");

// A row that expects its own stage back checks that nothing is touched, a different stage checks
// the adaptation, and nullopt checks the refusal. The empty shelf has two effects: Kokoro is
// refused as not installed, while Supertonic is still accepted for ro, so a result from voice_for
// alone doesn't prove that the model is present.
INSTANTIATE_TEST_SUITE_P(
    Providers, VoiceFor,
    ::testing::Values(
        VoiceCase{"openai speaks de", kOpenAi, "de", {}, kOpenAi},
        VoiceCase{"openai lacks fil", kOpenAi, "fil", {}, std::nullopt},
        VoiceCase{"multilingual v2 refuses hu", kMultiV2, "hu", {}, std::nullopt},
        VoiceCase{"multilingual v2 refuses vi", kMultiV2, "vi", {}, std::nullopt},
        VoiceCase{"multilingual v2 keeps ro", kMultiV2, "ro", {}, kMultiV2},
        VoiceCase{"flash v2 is English only", kFlashV2, "ro", {}, std::nullopt},
        VoiceCase{"flash v2 keeps en", kFlashV2, "en", {}, kFlashV2},
        VoiceCase{"flash v2.5 keeps hu", kFlashV25, "hu", {}, kFlashV25},
        VoiceCase{"flash v2.5 lacks cy", kFlashV25, "cy", {}, std::nullopt},
        VoiceCase{"v3 takes the OpenAI list too", kV3, "cy", {}, kV3},
        VoiceCase{"rime coda speaks ja", kCoda, "ja", {}, kCoda},
        VoiceCase{"other rime models lack ja", kMist, "ja", {}, std::nullopt},
        VoiceCase{"rime keeps the stage without a list", kMist, "de", {}, kMist},
        VoiceCase{"deepgram voice of the language", kThalia, "en", {}, kThalia},
        VoiceCase{"deepgram picks a Spanish model", kThalia, "es", {}, cloud("deepgram", "aura-2", "aura-2-celeste-es")},
        VoiceCase{"deepgram has no Polish model", kThalia, "pl", {}, std::nullopt},
        VoiceCase{"deepgram reads a blank voice's model", cloud("deepgram", "aura-2-julius-de", " "), "de", {},
                  cloud("deepgram", "aura-2-julius-de", " ")},
        VoiceCase{"azure male default for it", kEmil, "it", {}, cloud("azure_speech", "neural", "it-IT-DiegoNeural")},
        VoiceCase{"azure keeps its own language", kEmil, "ro", {}, kEmil},
        VoiceCase{"azure female default for es", kAlina, "es", {}, cloud("azure_speech", "neural", "es-ES-ElviraNeural")},
        VoiceCase{"azure has nothing for pl without a list", kEmil, "pl", {}, std::nullopt},
        VoiceCase{"piper model missing takes the first voice", kPiperMissing, "ro", shelf_with(false, false, kPiper),
                  local("local_piper", "piper-ro_RO-mihai-medium")},
        VoiceCase{"piper installed voice kept", kPiperMihai, "ro", shelf_with(false, false, kPiper), kPiperMihai},
        VoiceCase{"piper swaps to the en voice", kPiperMihai, "en", shelf_with(false, false, kPiper),
                  local("local_piper", "piper-en_US-amy-medium")},
        VoiceCase{"piper without a de voice", kPiperMihai, "de", shelf_with(false, false, kPiper), std::nullopt},
        VoiceCase{"kokoro not installed", kHeart, "en", {}, std::nullopt},
        VoiceCase{"kokoro has no Romanian", kHeart, "ro", shelf_with(true, false), std::nullopt},
        VoiceCase{"kokoro keeps its en voice", kHeart, "en", shelf_with(true, false), kHeart},
        VoiceCase{"kokoro picks an Italian female voice", kHeart, "it", shelf_with(true, false),
                  local("local_kokoro", "kokoro-82m-v1", "if_sara")},
        VoiceCase{"kokoro keeps the male gender", local("local_kokoro", "kokoro-82m-v1", "am_adam"), "it",
                  shelf_with(true, false), local("local_kokoro", "kokoro-82m-v1", "im_nicola")},
        VoiceCase{"supertonic speaks ro", local("local_supertonic", "supertonic-3", "0"), "ro", {},
                  local("local_supertonic", "supertonic-3", "0")},
        VoiceCase{"supertonic lacks zh", local("local_supertonic", "supertonic-3", "0"), "zh", {}, std::nullopt},
        VoiceCase{"unknown provider", cloud("acme", "m", "v"), "en", {}, std::nullopt}));

// This plain test can share the name VoiceFor with the table above because GoogleTest registers
// the parameterised suite as Providers/VoiceFor.
TEST(VoiceFor, ListedVoicesReplaceAVoiceOfAnotherLanguage) {
    VoiceShelf shelf;
    shelf.set_listed("rime", {{"astra", "Astra", "en-US", "female", std::nullopt},
                              {"juan", "Juan", "es-ES", "male", std::nullopt},
                              {"lucia", "Lucía", "es-MX", "female", std::nullopt}});
    // The current voice is female and English: the first Spanish female voice replaces it.
    EXPECT_EQ(gender_of(kMist, shelf), "female");
    EXPECT_EQ(voice_for(kMist, "es", shelf), cloud("rime", "mistv2", "lucia"));
    // A listed voice of the language asked for stays.
    EXPECT_EQ(voice_for(cloud("rime", "mistv2", "juan"), "es", shelf), cloud("rime", "mistv2", "juan"));

    // Azure: only neural voices of the list qualify for other languages.
    shelf.set_listed("azure_speech", {{"pl-PL-Zofia:MAI-Voice-2", "Z", "pl-PL", "female", std::nullopt},
                                      {"pl-PL-MarekNeural", "M", "pl-PL", "male", std::nullopt}});
    // The same call with an empty shelf gives nullopt in the table above; the list is what makes
    // Polish possible.
    EXPECT_EQ(voice_for(kEmil, "pl", shelf), cloud("azure_speech", "neural", "pl-PL-MarekNeural"));
}

TEST(GenderOf, DefaultsListsAndBlanks) {
    // With nothing on the shelf, the gender has to come from the voice id itself.
    const VoiceShelf none;
    // The stage says openai, yet the id is recognised as a male voice, so the lookup of known
    // names is not tied to the provider.
    EXPECT_EQ(gender_of(cloud("openai", "m", "en-US-AndrewNeural"), none), "male");
    EXPECT_EQ(gender_of(cloud("azure_speech", "m", "it-IT-ElsaNeural"), none), "female");
    EXPECT_EQ(gender_of(cloud("azure_speech", "m", "ro-RO-Radu:MAI-Voice-2"), none), "male");
    // In the Kokoro ids used in these tests the second letter goes with the gender: af_heart,
    // bf_emma and if_sara are female, am_adam and im_nicola male.
    EXPECT_EQ(gender_of(local("local_kokoro", "m", "bf_emma"), none), "female");
    EXPECT_EQ(gender_of(local("local_supertonic", "m", "7"), none), "male");
    // A blank voice, a missing voice and an unknown name all give no gender. Callers must treat
    // that as "not known" and not fall back on either value.
    EXPECT_EQ(gender_of(cloud("openai", "m", "  "), none), std::nullopt);
    EXPECT_EQ(gender_of(cloud("openai", "m"), none), std::nullopt);
    EXPECT_EQ(gender_of(cloud("elevenlabs", "m", "someone"), none), std::nullopt);
}

TEST(VoiceSpeaks, OnlyWhenTheStageStaysAsItIs) {
    const auto shelf = shelf_with(false, false, kPiper);
    // Unlike voice_for, which refuses an unknown provider, this answers true: nothing is known
    // against the stage, so it is left alone. The two functions can't be swapped for each other.
    EXPECT_TRUE(voice_speaks(cloud("acme", "m", "v"), "xx", shelf));
    EXPECT_TRUE(voice_speaks(kPiperMihai, "ro", shelf));
    EXPECT_FALSE(voice_speaks(kPiperMissing, "ro", shelf));  // adapting changes the model
    // Emil could be adapted to Italian, as Diego, but the question here is whether the stage can
    // stay unchanged.
    EXPECT_FALSE(voice_speaks(kEmil, "it", shelf));
    EXPECT_TRUE(voice_speaks(kOpenAi, "de", shelf));
}

TEST(LocalVoiceFor, PrefersSupertonicThenKokoroThenPiper) {
    const auto both = shelf_with(true, true, kPiper);
    // With no gender asked for, the first voice "0" is used; asking for a male voice gives "5".
    EXPECT_EQ(local_voice_for("en", std::nullopt, both), local("local_supertonic", "supertonic-3", "0"));
    EXPECT_EQ(local_voice_for("en", "male", both), local("local_supertonic", "supertonic-3", "5"));
    // Supertonic is installed but lacks zh, so being preferred doesn't help it and the search
    // moves on to Kokoro.
    EXPECT_EQ(local_voice_for("zh", std::nullopt, both), local("local_kokoro", "kokoro-82m-v1", "zf_xiaobei"));
    EXPECT_EQ(local_voice_for("zh", "male", both), local("local_kokoro", "kokoro-82m-v1", "zm_yunjian"));
    const auto piper_only = shelf_with(false, false, kPiper);
    EXPECT_EQ(local_voice_for("ro", std::nullopt, piper_only), local("local_piper", "piper-ro_RO-mihai-medium"));
    // Supertonic does speak ro, but a proposal must be an installed voice, so an empty shelf
    // yields nothing.
    EXPECT_EQ(local_voice_for("ro", std::nullopt, VoiceShelf()), std::nullopt);
    // Kokoro without a voice of the language falls through to Piper.
    EXPECT_EQ(local_voice_for("ro", std::nullopt, shelf_with(true, false, kPiper)),
              local("local_piper", "piper-ro_RO-mihai-medium"));
}

// The steps run from the closest to the agent's present setup to the furthest, and the first that
// gives a voice wins.
TEST(SuggestVoice, AgentVoiceThenLocalVoiceThenFallback) {
    AgentInput agent;
    agent.tts = kPiperMihai;
    // The agent's own voice adapted.
    EXPECT_EQ(suggest_voice(agent, AgentLanguage::en_us, shelf_with(false, false, kPiper)),
              local("local_piper", "piper-en_US-amy-medium"));
    // A local voice of another engine when Piper has none for the language.
    EXPECT_EQ(suggest_voice(agent, AgentLanguage::it_it, shelf_with(true, false, kPiper)),
              local("local_kokoro", "kokoro-82m-v1", "if_sara"));
    // A cloud voice that cannot speak it: the fallback adapted, or nothing.
    agent.tts = kFlashV2;
    // Every step fails here: the voice speaks English alone, the shelf is empty, and no fallback
    // is set yet.
    EXPECT_EQ(suggest_voice(agent, AgentLanguage::it_it, VoiceShelf()), std::nullopt);
    agent.fallbacks.tts = kEmil;
    EXPECT_EQ(suggest_voice(agent, AgentLanguage::it_it, VoiceShelf()),
              cloud("azure_speech", "neural", "it-IT-DiegoNeural"));
    // The agent's own voice already speaks English, so it is returned unchanged although a
    // fallback is now set.
    EXPECT_EQ(suggest_voice(agent, AgentLanguage::en_us, VoiceShelf()), kFlashV2);
}

}  // namespace
}  // namespace vortell::languages
