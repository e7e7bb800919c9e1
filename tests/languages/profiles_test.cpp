// Language profiles: which recogniser hears a language, the proposed profile of a language, the
// profiles of an agent whose language was automatic, and the status the agent editor shows.
#include "languages/profiles.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "stage_builders.h"

namespace vortell::languages {
namespace {

using models::AgentInput;
using models::AgentLanguage;
using models::LanguageProfile;
using models::StageConfig;
using models::StageKind;
namespace defaults = providers::defaults;

using test::cloud;
using test::local;

// The answer can depend on the model as well as the provider: with deepgram, nova-3 hears Romanian
// but nova-2-phonecall does not. A provider without known limits, such as "acme" here, counts as
// hearing the language.
TEST(SttHears, PerProviderAndLanguage) {
    struct Case {
        StageConfig stt;
        const char* code;
        bool hears;
    };
    const Case cases[] = {
        {local("local_whisper", "whisper-base"), "fil", false},
        {local("local_whisper", "whisper-base"), "yue", true},
        {local("local_whisper", "whisper-base"), "or", false},
        {cloud("gladia", "solaria-1"), "de", true},
        {cloud("acme", "x"), "sw", true},
        {cloud("deepgram", "nova-3"), "he", false},
        {cloud("deepgram", "nova-3"), "ro", true},
        {cloud("deepgram", "nova-2-phonecall"), "ro", false},
        {cloud("deepgram", "nova-2-phonecall"), "en", true},
        {cloud("deepgram", "flux-general-multi"), "ro", false},
        {cloud("deepgram", "flux-general-multi"), "it", true},
        {cloud("deepgram", "enhanced"), "ro", false},
        {cloud("deepgram", "enhanced"), "de", true},
        {cloud("sarvam", "saaras:v4"), "hi", true},
        {cloud("sarvam", "saaras:v4"), "or", true},
        {cloud("sarvam", "saaras:v4"), "en", true},
        {cloud("sarvam", "saaras:v4"), "ro", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stt_hears(c.stt, c.code), c.hears) << c.stt.provider << "/" << c.stt.model << " " << c.code;
}

// Sets only the name and the two stages; language, fallbacks and the rest keep the defaults of
// AgentInput. The recogniser comes first here, the reverse of the order in the fixture's profile()
// below, and both parameters have the same type, so the compiler would not notice a swap.
AgentInput agent_with(StageConfig stt, StageConfig tts) {
    AgentInput a;
    a.name = "Desk";
    a.stt = std::move(stt);
    a.tts = std::move(tts);
    return a;
}

// The agent's main recogniser cannot hear Italian, so the proposal takes the fallback recogniser
// instead. The voice is kept because it can speak Italian, the messages and filler phrases come in
// Italian, and the prompt is left empty.
TEST(DefaultProfile, TakesTheRecogniserThatHearsTheLanguageAndTheLanguagesTexts) {
    auto agent = agent_with(cloud("deepgram", "nova-2-phonecall"), cloud("openai", "gpt-4o-mini-tts", "alloy"));
    agent.fallbacks.stt = cloud("gladia", "solaria-1");
    const auto it = default_profile(agent, AgentLanguage::it_it, VoiceShelf());
    EXPECT_EQ(it.language, AgentLanguage::it_it);
    EXPECT_EQ(it.stt, *agent.fallbacks.stt);
    EXPECT_EQ(it.tts, agent.tts);
    EXPECT_EQ(it.first_message, "Buongiorno! Come posso aiutarla?");
    EXPECT_EQ(it.goodbye_message, "Grazie per la chiamata. Buona giornata!");
    EXPECT_EQ(it.filler_phrases, (std::vector<std::string>{"Un momento…", "Subito…", "Sì, un attimo…"}));
    EXPECT_EQ(it.prompt, "");

    // Neither recogniser hears Italian: the agent's own stays (the status then says so).
    agent.fallbacks.stt = cloud("deepgram", "flux-general-en");
    EXPECT_EQ(default_profile(agent, AgentLanguage::it_it, VoiceShelf()).stt, agent.stt);

    const auto en = default_profile(agent, AgentLanguage::en_us, VoiceShelf());
    EXPECT_EQ(en.filler_phrases, (std::vector<std::string>{"One moment…", "Just a second…"}));
    EXPECT_EQ(en.tool_filler_phrases, (std::vector<std::string>{"Let me check…", "Checking now…"}));
    // The profile keeps the automatic value as its language but takes the Romanian texts.
    const auto automatic = default_profile(agent, AgentLanguage::auto_, VoiceShelf());
    EXPECT_EQ(automatic.language, AgentLanguage::auto_);
    EXPECT_EQ(automatic.first_message, "Bună ziua! Cu ce vă pot ajuta?");
    EXPECT_EQ(automatic.tool_filler_phrases.back(), "O secundă, verific…");

    // A voice that cannot speak the language and has no proposal: a copy of the agent's voice.
    agent.tts = cloud("elevenlabs", "eleven_flash_v2", "v");
    EXPECT_EQ(default_profile(agent, AgentLanguage::es_es, VoiceShelf()).tts, agent.tts);
}

// Keeps the order of the profiles, so the comparisons below check their sequence as well as which
// languages are present.
std::vector<AgentLanguage> languages_of(const std::vector<LanguageProfile>& profiles) {
    std::vector<AgentLanguage> out;
    for (const auto& p : profiles) out.push_back(p.language);
    return out;
}

// The candidates come in the order Romanian, English, Italian, Spanish, minus the agent's main
// language. Automatic counts as Romanian, so that agent gets the other three; an English agent
// gets Romanian, Italian and Spanish.
TEST(LegacyProfiles, SkipTheMainLanguageAndLanguagesWithoutAVoice) {
    auto agent = agent_with(local("local_whisper", "whisper-base"), cloud("openai", "gpt-4o-mini-tts", "alloy"));
    agent.language = AgentLanguage::auto_;
    EXPECT_EQ(languages_of(legacy_profiles(agent, VoiceShelf())),
              (std::vector<AgentLanguage>{AgentLanguage::en_us, AgentLanguage::it_it, AgentLanguage::es_es}));
    agent.language = AgentLanguage::en_us;
    EXPECT_EQ(languages_of(legacy_profiles(agent, VoiceShelf())),
              (std::vector<AgentLanguage>{AgentLanguage::ro_ro, AgentLanguage::it_it, AgentLanguage::es_es}));

    // A Romanian Piper voice with nothing else installed speaks none of the others.
    VoiceShelf shelf;
    // Each shelf entry pairs an installed voice with its language tag. With only a Romanian voice
    // there is nothing to propose for the other languages, so they are skipped and the result is
    // empty.
    shelf.piper = {{"piper-ro_RO-mihai-medium", "ro-RO"}};
    agent.language = AgentLanguage::auto_;
    agent.tts = local("local_piper", "piper-ro_RO-mihai-medium");
    EXPECT_TRUE(legacy_profiles(agent, shelf).empty());
    // With an English voice installed only English is added.
    shelf.piper.push_back({"piper-en_US-amy-medium", "en-US"});
    const auto profiles = legacy_profiles(agent, shelf);
    // Stops the test if the list is not exactly one English profile, which keeps the index below
    // in range.
    ASSERT_EQ(languages_of(profiles), std::vector<AgentLanguage>{AgentLanguage::en_us});
    // The profile carries the installed English voice, not a copy of the agent's Romanian one.
    EXPECT_EQ(profiles[0].tts, local("local_piper", "piper-en_US-amy-medium"));
}

// GoogleTest builds a new fixture for each test, so keys, models and voices set in one test do not
// reach the next. Each test fills in only what it needs to count as available.
class ProfileStatus : public ::testing::Test {
protected:
    // Problem texts follow the UI language, so it is held at English while the fixture lives;
    // otherwise the literal English sentences compared below could fail.
    i18n::ScopedLanguage english_{i18n::UiLanguage::en};
    VoiceShelf shelf_;
    defaults::Availability availability_;

    // Takes the voice before the recogniser. Texts and prompt stay at their defaults.
    LanguageProfile profile(AgentLanguage language, StageConfig tts, StageConfig stt) {
        LanguageProfile p;
        p.language = language;
        p.tts = std::move(tts);
        p.stt = std::move(stt);
        return p;
    }
};

TEST_F(ProfileStatus, BothNullWhenTheStagesSuitTheLanguage) {
    // One key covers both stages, since the voice and the recogniser here use the same provider.
    availability_.keys = {"openai"};
    const auto s = profile_status(profile(AgentLanguage::it_it, cloud("openai", "gpt-4o-mini-tts", "alloy"),
                                          cloud("openai", "gpt-4o-transcribe")),
                                  availability_, shelf_);
    EXPECT_EQ(s, (models::LanguageProfileStatus{AgentLanguage::it_it, std::nullopt, std::nullopt}));
    // A stage without a problem is written as an explicit null; its key is not left out of the
    // JSON.
    EXPECT_EQ(json::to_text(s), R"({"language":"it-IT","voice_problem":null,"stt_problem":null})");
}

// A stage is first checked for availability, and its language is judged only once that passes, so
// at most one problem per stage is reported. The voice and the recogniser get separate results:
// here the voice fails while the recogniser has none.
TEST_F(ProfileStatus, ProviderProblemComesBeforeTheLanguageAndStagesAreJudgedApart) {
    availability_.whisper_models = {"whisper-base"};
    // No ElevenLabs key: the key problem, although flash v2 would not speak Spanish either.
    const auto s = profile_status(profile(AgentLanguage::es_es, cloud("elevenlabs", "eleven_flash_v2", "v"),
                                          local("local_whisper", "whisper-base")),
                                  availability_, shelf_);
    ASSERT_TRUE(s.voice_problem);
    // The expected text is made from the availability check itself, so this compares the status
    // with that check's wording instead of a fixed sentence.
    EXPECT_EQ(*s.voice_problem,
              defaults::problem_text(*availability_.check(models::PipelineStage::tts,
                                                          cloud("elevenlabs", "eleven_flash_v2", "v"),
                                                          AgentLanguage::es_es),
                                     models::PipelineStage::tts, "elevenlabs"));
    EXPECT_EQ(s.voice_problem->find("doesn't speak"), std::string::npos);
    EXPECT_EQ(s.stt_problem, std::nullopt);

    // With the key the language is judged.
    availability_.keys = {"elevenlabs"};
    // The same voice is now available and fails on Spanish instead. The recogniser switches to
    // whisper-small, which is not among the installed models listed above.
    const auto keyed = profile_status(profile(AgentLanguage::es_es, cloud("elevenlabs", "eleven_flash_v2", "v"),
                                              local("local_whisper", "whisper-small")),
                                      availability_, shelf_);
    EXPECT_EQ(keyed.voice_problem, "The chosen voice doesn't speak Spanish.");
    // The recogniser's model is not installed: that problem, not a language one.
    ASSERT_TRUE(keyed.stt_problem);
    EXPECT_EQ(keyed.stt_problem->find("recognise"), std::string::npos);
}

TEST_F(ProfileStatus, RecogniserThatCannotHearTheLanguageInTheUiLanguage) {
    // Both providers need a key here; without the one for sarvam, the recogniser would report the
    // missing key and never reach the language check.
    availability_.keys = {"openai", "sarvam"};
    const auto p = profile(AgentLanguage::it_it, cloud("openai", "gpt-4o-mini-tts", "alloy"), cloud("sarvam", "saaras:v4"));
    EXPECT_EQ(profile_status(p, availability_, shelf_).stt_problem, "The chosen transcription doesn't recognise Italian.");
    // Overrides the fixture's English until the end of the test. The same profile then gives a
    // Romanian sentence, language name included, because the text is made when the status is
    // computed.
    i18n::ScopedLanguage romanian(i18n::UiLanguage::ro);
    EXPECT_EQ(profile_status(p, availability_, shelf_).stt_problem, "Transcrierea aleasă nu recunoaște italiană.");
}

}  // namespace
}  // namespace vortell::languages
