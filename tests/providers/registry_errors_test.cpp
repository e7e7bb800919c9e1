// The registry's answers before any network: catalogue checks, keys, local factories, the
// environment's overrides, and chains built over it.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/test_bases.h"
#include "providers/azure.h"
#include "providers/http_speech.h"
#include "providers/registry.h"
#include "secrets/memory_backend.h"
#include "stage_config.h"

namespace vortell::providers {
namespace {

using models::StageKind;

using test::cfg;

struct FakeStt final : SttProvider {
    explicit FakeStt(std::string id) : id_(std::move(id)) {}
    std::string_view id() const override { return id_; }
    Task<Transcript> transcribe(const AudioPcm16&, const SttOptions&) override { co_return Transcript{}; }
    Task<std::vector<ModelOption>> list_models() override { co_return std::vector<ModelOption>{}; }
    std::string id_;
};

struct FakeTts final : TtsProvider {
    FakeTts(std::string id, float speed) : id_(std::move(id)), speed(speed) {}
    std::string_view id() const override { return id_; }
    Task<AudioStream> synthesize(std::string_view, const TtsOptions&) override {
        co_return fail(ErrorCode::provider, "no audio here");
    }
    Task<std::vector<VoiceOption>> list_voices(std::optional<std::string>) override {
        co_return std::vector<VoiceOption>{};
    }
    Task<std::vector<ModelOption>> list_models() override { co_return std::vector<ModelOption>{}; }
    std::string id_;
    float speed;
};

class Registry : public ::testing::Test {
protected:
    Registry() { set_vault({{"provider:openai", "sk-test-1234567890"}}); }

    void set_vault(secrets::SecretMap items) {
        backend = std::make_shared<secrets::MemoryBackend>();
        vault.emplace(backend);
        ASSERT_TRUE(vault->replace_all(std::move(items)));
    }
    ProviderEnv env(std::string local = "http://127.0.0.1:11434/v1") {
        return registry->env(*vault, std::move(local));
    }

    boost::asio::io_context io;
    std::shared_ptr<ProviderRegistry> registry = std::make_shared<ProviderRegistry>(io.get_executor());
    std::shared_ptr<secrets::MemoryBackend> backend;
    std::optional<secrets::Secrets> vault;
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
};

TEST_F(Registry, CatalogueRefusalsComeBeforeAnyClient) {
    auto llm = registry->llm(env(), cfg("deepgram"));
    ASSERT_FALSE(llm);
    EXPECT_EQ(llm.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(llm.error().message, "Deepgram doesn't provide LLM.");

    auto hume = registry->tts(env(), cfg("hume"));
    ASSERT_FALSE(hume);
    EXPECT_EQ(hume.error().code, ErrorCode::coming_soon);

    auto unknown = registry->stt(env(), cfg("mystery"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::not_found);
    EXPECT_EQ(unknown.error().message, "The provider “mystery” doesn't exist.");

    auto tts_of_llm_only = registry->tts(env(), cfg("anthropic"));
    ASSERT_FALSE(tts_of_llm_only);
    EXPECT_EQ(tts_of_llm_only.error().message, "Anthropic doesn't provide speech synthesis (TTS).");
}

TEST_F(Registry, LocalEnginesWorkOnlyOnceRegistered) {
    auto before = registry->stt(env(), cfg("local_whisper"));
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().code, ErrorCode::provider);
    EXPECT_EQ(before.error().message,
              "Local Whisper isn't available for the STT stage in this version. Choose another "
              "provider for the agent.");
    EXPECT_FALSE(registry->has(PipelineStage::stt, "local_whisper"));

    registry->register_stt("local_whisper", [](const ProviderEnv&, const StageConfig& c)
                                                -> Result<std::shared_ptr<SttProvider>> {
        return std::make_shared<FakeStt>(c.provider);
    });
    auto after = registry->stt(env(), cfg("local_whisper"));
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)->id(), "local_whisper");
    EXPECT_TRUE(registry->has(PipelineStage::stt, "local_whisper"));
}

TEST_F(Registry, RegisteredFactoryReplacesTheBuiltInClient) {
    EXPECT_TRUE(registry->has(PipelineStage::stt, "openai"));
    registry->register_stt("openai", [](const ProviderEnv&, const StageConfig&) -> Result<std::shared_ptr<SttProvider>> {
        return std::make_shared<FakeStt>("fake-openai");
    });
    auto client = registry->stt(env(), cfg("openai"));
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->id(), "fake-openai");
}

TEST_F(Registry, KeysMissingBlankOrUnfitForAHeader) {
    set_vault({{"provider:groq", "   "}, {"provider:deepseek", "sk-abc\r\nX-Evil: 1"}});
    auto none = registry->llm(env(), cfg("openai"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::missing_key);
    EXPECT_EQ(none.error().message, "The key for OpenAI is missing. Add it in Cloud providers.");

    auto blank = registry->llm(env(), cfg("groq"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code, ErrorCode::missing_key);

    auto injected = registry->llm(env(), cfg("deepseek"));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(injected.error().message.find("sk-abc"), std::string::npos);  // never echoed
}

TEST_F(Registry, BuiltInClientsAndTheLocalServerAddress) {
    auto openai = registry->llm(env(), cfg("openai"));
    ASSERT_TRUE(openai);
    EXPECT_EQ((*openai)->id(), "openai");

    auto local = registry->llm(env(""), cfg("local_openai"));
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(local.error().message, "Set the local LLM server address in Local models.");
    EXPECT_TRUE(registry->llm(env(), cfg("local_openai")));

    // A provider whose client is not part of this version answers clearly.
    auto whisper = registry->stt(env(), cfg("local_whisper"));
    ASSERT_FALSE(whisper);
    EXPECT_EQ(whisper.error().code, ErrorCode::provider);

    set_vault({{"provider:anthropic", "sk-ant-123456"}});
    auto anthropic = registry->llm(env(), cfg("anthropic"));
    ASSERT_TRUE(anthropic);
    EXPECT_EQ((*anthropic)->id(), "anthropic");
    auto gemini = registry->llm(env(), cfg("gemini"));
    ASSERT_FALSE(gemini);
    EXPECT_EQ(gemini.error().code, ErrorCode::missing_key);
    EXPECT_TRUE(registry->has(PipelineStage::llm, "gemini"));
    EXPECT_FALSE(registry->has(PipelineStage::llm, "deepgram"));

    auto chatgpt = registry->llm(env(), cfg("chatgpt"));
    ASSERT_FALSE(chatgpt);
    EXPECT_EQ(chatgpt.error().message, "You're not connected to ChatGPT.");
}

TEST_F(Registry, OverridesAreTestOnlyAndSnapshotted) {
    EXPECT_EQ(env().base_url("openai", "https://api.openai.com/v1"), "https://api.openai.com/v1");
    registry->test_set_base_url("openai", "http://127.0.0.1:9/v1");
    const ProviderEnv e = env();
    EXPECT_EQ(e.base_url("openai", "https://api.openai.com/v1"), "http://127.0.0.1:9/v1");
    auto endpoint = e.openai_endpoint("openai");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->base, "http://127.0.0.1:9/v1");
    // The key travels only in the Authorization header.
    EXPECT_EQ(endpoint->url("models").find("sk-test"), std::string::npos);
}

TEST_F(Registry, SpeedIsFixedWhenTheClientIsBuilt) {
    registry->register_tts("local_piper", [](const ProviderEnv& e, const StageConfig& c)
                                              -> Result<std::shared_ptr<TtsProvider>> {
        return std::make_shared<FakeTts>(c.provider, e.speed);
    });
    ProviderEnv e = env();
    e.speed = 1.6f;
    auto client = registry->tts(e, cfg("local_piper"));
    ASSERT_TRUE(client);
    e.speed = 1.0f;
    EXPECT_FLOAT_EQ(static_cast<FakeTts&>(**client).speed, 1.6f);
}

TEST_F(Registry, ChainOverTheRegistryStartsOnTheLocalEngine) {
    registry->register_tts("local_piper", [](const ProviderEnv& e, const StageConfig& c)
                                              -> Result<std::shared_ptr<TtsProvider>> {
        return std::make_shared<FakeTts>(c.provider, e.speed);
    });
    auto chain = make_tts_chain(cfg("elevenlabs", "eleven_flash_v2_5"), {}, true, AgentLanguage::ro_ro,
                                registry, env());
    ASSERT_TRUE(chain);
    EXPECT_EQ((*chain)->position().config.provider, "local_piper");
    // The primary's own build error is the cause (no key, or no client in this version).
    const auto primary_error = registry->tts(env(), cfg("elevenlabs", "eleven_flash_v2_5"));
    ASSERT_FALSE(primary_error);
    ASSERT_EQ((*chain)->switches().size(), 1u);
    EXPECT_EQ((*chain)->switches()[0].code, primary_error.error().code);
    EXPECT_EQ((*chain)->switches()[0].cause, cause_text(primary_error.error()));

    auto none = make_tts_chain(cfg("elevenlabs"), {}, false, AgentLanguage::ro_ro, registry, env());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), primary_error.error());
}

TEST_F(Registry, CloudSpeechClientsAreBuiltFromTheEnvironment) {
    set_vault({{"provider:deepgram", "dg-key-1"}, {"provider:gemini", "g-key-1"}, {"provider:sarvam", "sv-key-1"},
               {"provider:elevenlabs", "xi-key-1"}, {"provider:cartesia", "ca-key-1"}, {"provider:rime", "ri-key-1"},
               {"provider:azure_speech", "az-key-1"}, {"provider:azure_speech:region", " NorthEurope "}});
    for (const char* id : {"deepgram", "gemini", "sarvam"}) {
        EXPECT_TRUE(registry->has(PipelineStage::stt, id)) << id;
        auto c = registry->stt(env(), cfg(id));
        ASSERT_TRUE(c) << id << ": " << c.error();
        EXPECT_EQ((*c)->id(), id);
    }
    for (const char* id : {"deepgram", "gemini", "sarvam", "elevenlabs", "cartesia", "azure_speech", "rime"}) {
        EXPECT_TRUE(registry->has(PipelineStage::tts, id)) << id;
        auto c = registry->tts(env(), cfg(id));
        ASSERT_TRUE(c) << id << ": " << c.error();
        EXPECT_EQ((*c)->id(), id);
    }
    EXPECT_FALSE(registry->has(PipelineStage::stt, "elevenlabs"));
    auto azure = http_speech::azure_speech(env());
    ASSERT_TRUE(azure);
    EXPECT_EQ((*azure)->region(), "northeurope");
    EXPECT_EQ((*azure)->req(http::Method::get, "/x").url, "https://northeurope.tts.speech.microsoft.com/x");

    // A missing key, or a stored region that could reach another host, fails the build.
    set_vault({{"provider:azure_speech", "az-key-1"}, {"provider:azure_speech:region", "evil.example/x"}});
    EXPECT_EQ(registry->tts(env(), cfg("azure_speech")).error().code, ErrorCode::invalid_input);
    auto missing = registry->stt(env(), cfg("deepgram"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::missing_key);
}

TEST_F(Registry, TestModeAddressesReachEveryClientBuiltAfterThem) {
    test_bases::install({{"deepgram", "http://127.0.0.1:4011"}, {"rime", "http://127.0.0.1:4015/r"}});
    auto seeded = std::make_shared<ProviderRegistry>(io.get_executor());
    test_bases::install({});
    set_vault({{"provider:deepgram", "dg"}, {"provider:rime", "ri"}});
    const ProviderEnv e = seeded->env(*vault, "");
    EXPECT_EQ(e.base_url("deepgram", "https://x"), "http://127.0.0.1:4011");
    EXPECT_EQ((*http_speech::deepgram(e))->req(http::Method::get, "/v1/projects").url, "http://127.0.0.1:4011/v1/projects");
    const auto rime = http_speech::rime_addresses(e);
    EXPECT_EQ(rime.coda, "http://127.0.0.1:4015/r");
    EXPECT_EQ(rime.mist, "http://127.0.0.1:4015/r");
    EXPECT_EQ(rime.users, "http://127.0.0.1:4015/r");
    // A registry made without them keeps the services' own addresses.
    EXPECT_EQ(env().base_url("deepgram", "https://x"), "https://x");
}

struct RegionCase {
    const char* stored;
    const char* expected;  // null: refused
};

class AzureRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(AzureRegion, OnlyShortLowerCaseIdentifiers) {
    const auto c = GetParam();
    auto got = azure::clean_region(c.stored);
    if (c.expected) {
        ASSERT_TRUE(got) << c.stored;
        EXPECT_EQ(*got, c.expected);
    } else {
        ASSERT_FALSE(got) << c.stored;
        EXPECT_EQ(got.error().code, ErrorCode::invalid_input);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AzureRegion,
    ::testing::Values(RegionCase{"", "westeurope"}, RegionCase{"   ", "westeurope"},
                      RegionCase{" WestEurope ", "westeurope"}, RegionCase{"eastus2", "eastus2"},
                      RegionCase{"west-europe", nullptr}, RegionCase{"evil.com/x?", nullptr},
                      RegionCase{"westeurope.attacker.net", nullptr},
                      RegionCase{"abcdefghijklmnopqrstuvwxyz0123456789abcd", "abcdefghijklmnopqrstuvwxyz0123456789abcd"},
                      RegionCase{"abcdefghijklmnopqrstuvwxyz0123456789abcde", nullptr},
                      RegionCase{"ro mânia", nullptr}));

}  // namespace
}  // namespace vortell::providers
