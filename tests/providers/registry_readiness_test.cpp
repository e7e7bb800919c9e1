// Stage readiness, defaults of a new agent, fixes and explanations over hand-made availabilities.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/defaults.h"
#include "stage_config.h"

namespace vortell::providers::defaults {
namespace {

using models::StageKind;
using S = PipelineStage;

using test::cfg;

class Readiness : public ::testing::Test {
protected:
    Availability a;
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
};

TEST_F(Readiness, NothingAvailableGivesTheUnconfiguredStages) {
    for (S stage : {S::stt, S::llm, S::tts}) EXPECT_FALSE(a.pick(stage, AgentLanguage::ro_ro));
    const auto chosen = choose(a, AgentLanguage::ro_ro, {});
    EXPECT_EQ(chosen.stt, (StageConfig{StageKind::local, "local_whisper", "whisper-large-v3-turbo", std::nullopt}));
    EXPECT_EQ(chosen.llm, (StageConfig{StageKind::cloud, "openai", "gpt-6-luna", std::nullopt}));
    EXPECT_EQ(chosen.tts, (StageConfig{StageKind::local, "local_piper", "piper-ro_RO-mihai-medium", std::nullopt}));
}

TEST_F(Readiness, EnglishPiperVoiceStillPickedForARomanianAgent) {
    a.piper_voices = {PiperVoice{"piper-en_US-amy-medium", "en_US"}};
    EXPECT_TRUE(a.check(S::tts, cfg("local_piper"), AgentLanguage::ro_ro));
    EXPECT_TRUE(a.check(S::tts, cfg("local_supertonic"), AgentLanguage::ro_ro));
    EXPECT_EQ(a.pick(S::tts, AgentLanguage::ro_ro), "local_piper");
    EXPECT_EQ(choose_stage(a, S::tts, AgentLanguage::ro_ro, {}).model, "piper-en_US-amy-medium");
    // An English agent passes with the empty voice.
    EXPECT_FALSE(a.check(S::tts, cfg("local_piper"), AgentLanguage::en_us));
}

TEST_F(Readiness, DefaultsFollowKeysAndFetchedLists) {
    a.keys = {"anthropic", "deepgram", "elevenlabs"};
    const std::vector<FetchedList> lists = {
        {"anthropic", S::llm, {ModelOption{"claude-x", "X", std::nullopt, ModelSource::api}}}};
    const auto chosen = choose(a, AgentLanguage::ro_ro, lists);
    EXPECT_EQ(chosen.stt, (StageConfig{StageKind::cloud, "deepgram", "nova-3", std::nullopt}));
    EXPECT_EQ(chosen.llm, (StageConfig{StageKind::cloud, "anthropic", "claude-x", std::nullopt}));
    EXPECT_EQ(chosen.tts, (StageConfig{StageKind::cloud, "elevenlabs", "eleven_flash_v2_5", std::nullopt}));
}

TEST_F(Readiness, RomanianSupportOfSpeechStages) {
    a.keys = {"deepgram", "sarvam"};
    const auto deepgram = status_of(a, S::tts, cfg("deepgram"), AgentLanguage::ro_ro, std::nullopt);
    EXPECT_FALSE(deepgram.usable);
    EXPECT_EQ(deepgram.problem, no_romanian_text(S::tts, "Deepgram"));
    EXPECT_EQ(*deepgram.problem,
              "Deepgram has no Romanian voices: the agent will read Romanian text with another "
              "language's pronunciation. Choose a voice that speaks Romanian.");

    EXPECT_FALSE(a.check(S::stt, cfg("sarvam"), AgentLanguage::en_us));
    const auto sarvam = a.check(S::stt, cfg("sarvam"), AgentLanguage::ro_ro);
    ASSERT_TRUE(sarvam);
    EXPECT_EQ(problem_text(*sarvam, S::stt, "sarvam"), no_romanian_text(S::stt, "Sarvam AI"));

    // A Deepgram model for English only, in a Romanian agent: the nova-3 fix comes first.
    const auto phone = status_of(a, S::stt, cfg("deepgram", "nova-2-phonecall"), AgentLanguage::ro_ro,
                                 cfg("openai", "gpt-transcribe"));
    EXPECT_FALSE(phone.usable);
    ASSERT_EQ(phone.fixes.size(), 1u);  // openai has no key: no alternative fix
    EXPECT_EQ(phone.fixes[0].label, "Use nova-3 (supports Romanian)");
    EXPECT_EQ(phone.fixes[0].stage_config, cfg("deepgram", "nova-3"));
}

TEST_F(Readiness, ChatGptStatesAndTheirFixes) {
    a.chatgpt = ChatGptState::not_enabled;
    const auto st = status_of(a, S::llm, cfg("chatgpt"), AgentLanguage::ro_ro, std::nullopt);
    EXPECT_EQ(st.problem, "The ChatGPT account is connected, but without permission to use the plan.");
    ASSERT_EQ(st.fixes.size(), 1u);
    EXPECT_EQ(st.fixes[0].label, "Allow use of the plan");
    EXPECT_EQ(st.fixes[0].kind, StageFixKind::open_providers);
    EXPECT_FALSE(st.fixes[0].stage_config);

    a.chatgpt = ChatGptState::reconnect_required;
    EXPECT_EQ(status_of(a, S::llm, cfg("chatgpt"), AgentLanguage::ro_ro, std::nullopt).fixes[0].label,
              "Reconnect with ChatGPT");
    a.chatgpt = ChatGptState::connected;
    EXPECT_TRUE(status_of(a, S::llm, cfg("chatgpt"), AgentLanguage::ro_ro, std::nullopt).usable);
    EXPECT_EQ(status_of(a, S::tts, cfg("chatgpt"), AgentLanguage::ro_ro, std::nullopt).problem,
              "The ChatGPT plan only provides “Thinks” (text), not voice.");
}

TEST_F(Readiness, LocalServerStates) {
    EXPECT_EQ(status_of(a, S::llm, cfg("local_openai"), AgentLanguage::ro_ro, std::nullopt).problem,
              "The local LLM server (Ollama / LM Studio) isn't responding.");
    a.local_llm_models = std::vector<std::string>{};
    EXPECT_EQ(status_of(a, S::llm, cfg("local_openai"), AgentLanguage::ro_ro, std::nullopt).problem,
              "The local LLM server has no models.");
    a.local_llm_models = std::vector<std::string>{"qwen3:8b", "llama3.2"};
    EXPECT_TRUE(status_of(a, S::llm, cfg("local_openai", "llama3.2:latest"), AgentLanguage::ro_ro, std::nullopt).usable);
    const auto missing = status_of(a, S::llm, cfg("local_openai", "gemma3"), AgentLanguage::ro_ro, std::nullopt);
    EXPECT_EQ(missing.problem, "The model “gemma3” doesn't exist on the local LLM server.");
    ASSERT_EQ(missing.fixes.size(), 1u);
    EXPECT_EQ(missing.fixes[0].label, "Open Local models");
    EXPECT_EQ(missing.fixes[0].kind, StageFixKind::open_local_models);
    EXPECT_EQ(choose_stage(a, S::llm, AgentLanguage::ro_ro, {}).model, "qwen3:8b");
}

TEST_F(Readiness, WhisperModelsAndPreference) {
    EXPECT_EQ(status_of(a, S::stt, cfg("local_whisper"), AgentLanguage::ro_ro, std::nullopt).problem,
              "No Whisper model downloaded.");
    a.whisper_models = {"whisper-small", "whisper-medium"};
    EXPECT_FALSE(a.check(S::stt, cfg("local_whisper"), AgentLanguage::ro_ro));
    EXPECT_FALSE(a.check(S::stt, cfg("local_whisper", " whisper-small "), AgentLanguage::ro_ro));
    EXPECT_EQ(status_of(a, S::stt, cfg("local_whisper", "whisper-base"), AgentLanguage::ro_ro, std::nullopt).problem,
              "The model “whisper-base” isn't downloaded.");
    EXPECT_EQ(a.default_model("local_whisper", S::stt, AgentLanguage::ro_ro, nullptr), "whisper-medium");
    EXPECT_EQ(status_of(a, S::tts, cfg("local_kokoro"), AgentLanguage::en_us, std::nullopt).problem,
              "The voice “kokoro-82m-v1” isn't downloaded.");
}

TEST_F(Readiness, FixesForAMissingKeyAndNoSelfAlternative) {
    a.keys = {"elevenlabs"};
    const auto st = status_of(a, S::tts, cfg("cartesia"), AgentLanguage::ro_ro, cfg("elevenlabs", "eleven_flash_v2_5"));
    EXPECT_EQ(st.problem, "Cartesia has no saved API key.");
    ASSERT_EQ(st.fixes.size(), 2u);
    EXPECT_EQ(st.fixes[0].label, "Use ElevenLabs");
    EXPECT_EQ(st.fixes[0].kind, StageFixKind::use);
    EXPECT_EQ(st.fixes[1].label, "Add the Cartesia key");
    EXPECT_EQ(st.fixes[1].kind, StageFixKind::open_providers);

    // An alternative with the same provider is never offered.
    const auto same = status_of(a, S::tts, cfg("cartesia", "sonic-3"), AgentLanguage::ro_ro, cfg("cartesia"));
    ASSERT_EQ(same.fixes.size(), 1u);
    EXPECT_EQ(same.fixes[0].kind, StageFixKind::open_providers);

    EXPECT_EQ(json::to_text(st),
              "{\"stage\":\"tts\",\"usable\":false,\"problem\":\"Cartesia has no saved API key.\","
              "\"fixes\":[{\"label\":\"Use ElevenLabs\",\"kind\":\"use\",\"stage_config\":{\"kind\":"
              "\"cloud\",\"provider\":\"elevenlabs\",\"model\":\"eleven_flash_v2_5\",\"voice\":null}},"
              "{\"label\":\"Add the Cartesia key\",\"kind\":\"open_providers\",\"stage_config\":null}]}");
}

TEST_F(Readiness, CatalogueProblems) {
    EXPECT_EQ(status_of(a, S::tts, cfg("nope"), AgentLanguage::ro_ro, std::nullopt).problem,
              "Provider “nope” doesn't exist in this version.");
    EXPECT_EQ(status_of(a, S::tts, cfg("hume"), AgentLanguage::ro_ro, std::nullopt).problem,
              "Hume AI isn't available yet (“Coming soon”).");
    EXPECT_EQ(status_of(a, S::llm, cfg("deepgram"), AgentLanguage::ro_ro, std::nullopt).problem,
              "Deepgram doesn't provide the “Thinks” stage.");
}

TEST_F(Readiness, Explanations) {
    a.keys = {"deepgram", "elevenlabs"};
    EXPECT_FALSE(explain(a, S::tts, cfg("elevenlabs"), AgentLanguage::ro_ro));
    EXPECT_EQ(explain(a, S::tts, cfg("deepgram"), AgentLanguage::ro_ro)->str(),
              "“Speaks”: " + no_romanian_text(S::tts, "Deepgram") +
                  " Click “Use ElevenLabs” on the “Speaks” card in the agent editor, or choose a "
                  "provider that supports Romanian.");
    Availability none;
    EXPECT_EQ(explain(none, S::llm, cfg("anthropic"), AgentLanguage::ro_ro)->str(),
              "“Thinks”: Anthropic has no saved API key. Add the Anthropic key in Cloud providers, "
              "or choose another provider.");
    EXPECT_EQ(explain(none, S::llm, cfg("hume"), AgentLanguage::ro_ro)->str(),
              "“Thinks”: Hume AI isn't available yet (“Coming soon”). Choose another provider for this stage.");
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(explain(none, S::llm, cfg("anthropic"), AgentLanguage::ro_ro)->str(),
              "„Gândește”: Anthropic nu are o cheie API salvată. Adaugă cheia Anthropic în Furnizori "
              "cloud sau alege alt furnizor.");
    // The explanation is a call's error: it says the same in every language.
    EXPECT_EQ(explain(none, S::llm, cfg("anthropic"), AgentLanguage::ro_ro)->in(i18n::UiLanguage::en),
              "“Thinks”: Anthropic has no saved API key. Add the Anthropic key in Cloud providers, "
              "or choose another provider.");
}

TEST(ChatGptFastest, Order) {
    auto o = [](std::string id) { return ModelOption{id, id, std::nullopt, ModelSource::api}; };
    EXPECT_EQ(chatgpt_fastest({o("gpt-x"), o("gpt-6.1-terra"), o("gpt-6-luna")}), "gpt-6-luna");
    EXPECT_EQ(chatgpt_fastest({o("gpt-big"), o("gpt-6-mini")}), "gpt-6-mini");
    EXPECT_EQ(chatgpt_fastest({o("gpt-big")}), "gpt-big");
    EXPECT_EQ(chatgpt_fastest({}), std::nullopt);
}

}  // namespace
}  // namespace vortell::providers::defaults
