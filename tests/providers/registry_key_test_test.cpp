// The provider key test against a fake service on 127.0.0.1: what is sent (address, key header),
// how the answer is judged, and the refusals made before any request.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "fake_server.h"
#include "providers/key_test.h"
#include "run_support.h"
#include "secrets/memory_backend.h"

namespace vortell::providers {
namespace {

using testing::Reply;
using testing::RecordedRequest;

class KeyTest : public ::testing::Test {
protected:
    KeyTest() {
        registry = std::make_shared<ProviderRegistry>(*rt.client);
        vault.emplace(std::make_shared<secrets::MemoryBackend>());
        // The check runs on the runtime's threads: the language is set process-wide.
        i18n::set_app_lang(i18n::UiLanguage::en);
    }
    ~KeyTest() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    void store(secrets::SecretMap items) { ASSERT_TRUE(vault->replace_all(std::move(items))); }

    Result<ProviderTestResult> run(std::string id, std::string local = "") {
        Result<ProviderTestResult> out = fail(ErrorCode::internal, "not run");
        ProviderEnv env = registry->env(*vault, std::move(local));
        rt.run([&]() -> boost::asio::awaitable<void> {
            out = co_await test_provider(registry, env, id);
        });
        return out;
    }

    testing::ProviderEnvForTests rt;
    std::shared_ptr<ProviderRegistry> registry;
    std::optional<secrets::Secrets> vault;
    Reply next = Reply::json(200, "{}");
    testing::FakeServer server{[this](const RecordedRequest&) { return next; }};
};

TEST_F(KeyTest, RefusedBeforeAnyRequest) {
    auto hume = run("hume");
    ASSERT_FALSE(hume);
    EXPECT_EQ(hume.error().code, ErrorCode::coming_soon);
    auto unknown = run("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::not_found);
    auto missing = run("deepgram");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::missing_key);

    store({{"provider:azure_speech", "az-key-123456"}, {"provider:azure_speech:region", "evil.com/x"}});
    registry->test_set_base_url("azure_speech", server.base_url());
    auto region = run("azure_speech");
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(KeyTest, OpenAiCompatibleListCountsDistinctIds) {
    store({{"provider:groq", "gsk-secret-key"}});
    registry->test_set_base_url("groq", server.base_url() + "/openai/v1");
    next = Reply::json(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"a"},{"object":"x"}]})");
    auto got = run("groq");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->detail, "The key works · 2 models available");
    EXPECT_EQ(got->models_count, 2u);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/openai/v1/models");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer gsk-secret-key");
    EXPECT_EQ(req.target.find("gsk"), std::string::npos);

    next = Reply::json(200, "not json");
    auto invalid = run("groq");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, ErrorCode::provider);
    EXPECT_EQ(invalid.error().message, "Groq sent an invalid model list.");

    next = Reply::json(401, R"({"error":{"message":"Invalid API Key"}})");
    auto refused = run("groq");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::unauthorized);
}

TEST_F(KeyTest, LocalServerWithoutKey) {
    next = Reply::json(200, R"({"data":[{"id":"qwen3:8b"}]})");
    auto got = run("local_openai", server.base_url() + "/v1");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->detail, "The local server responds · 1 model available");
    EXPECT_FALSE(server.requests().at(0).headers.contains("authorization"));
}

TEST_F(KeyTest, DeepgramProjects) {
    store({{"provider:deepgram", "dg-secret"}});
    registry->test_set_base_url("deepgram", server.base_url());
    next = Reply::json(200, R"({"projects":[{"project_id":"p1"}]})");
    auto one = run("deepgram");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->detail, "The key works · 1 project");
    EXPECT_EQ(one->models_count, std::nullopt);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.target, "/v1/projects");
    EXPECT_EQ(req.headers.at("authorization"), "Token dg-secret");

    next = Reply::json(200, R"({"projects":[{},{}]})");
    EXPECT_EQ(run("deepgram")->detail, "The key works · 2 projects");
    next = Reply::json(200, R"({})");
    EXPECT_EQ(run("deepgram")->detail, "The key works · 0 projects");
    EXPECT_NE(json::to_text(*run("deepgram")).find("\"models_count\":null"), std::string::npos);
}

TEST_F(KeyTest, AzureVoicesOfTheRegion) {
    store({{"provider:azure_speech", "az-key-123456"}, {"provider:azure_speech:region", " WestEurope "}});
    registry->test_set_base_url("azure_speech", server.base_url());
    next = Reply::json(200, R"({"not":"an array"})");
    auto empty = run("azure_speech");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->detail, "The key works in region westeurope · 0 Romanian voices (out of 0 in the region)");
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.target, "/cognitiveservices/voices/list");
    EXPECT_EQ(req.headers.at("ocp-apim-subscription-key"), "az-key-123456");

    next = Reply::json(200, R"([{"ShortName":"a","Locale":"ro-RO"},{"ShortName":"b","Locale":"ro-RO"},
        {"ShortName":"c","Locale":"en-US","SecondaryLocaleList":["ro-RO"]},{"ShortName":"d","Locale":"de-DE"}])");
    EXPECT_EQ(run("azure_speech")->detail,
              "The key works in region westeurope · 2 Romanian voices (out of 4 in the region)");

    // A refused key is explained with the region it belongs to.
    next = Reply::json(401, R"({"error":{"message":"Access denied"}})");
    auto refused = run("azure_speech");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::unauthorized);
    EXPECT_TRUE(refused.error().message.starts_with("Azure Speech rejected the key for region “westeurope”."));
}

TEST_F(KeyTest, SpeechServicesAreCheckedWithTheirClientsRequests) {
    store({{"provider:elevenlabs", "xi-secret"}, {"provider:cartesia", "ca-secret"}, {"provider:rime", "ri-secret"},
           {"provider:sarvam", "sv-secret"}});
    for (const char* id : {"elevenlabs", "cartesia", "rime", "sarvam"}) registry->test_set_base_url(id, server.base_url() + "/");
    struct Case {
        const char* id;
        Reply reply;
        const char* detail;
        const char* target;
        const char* key_header;
        const char* key_value;
    };
    const Case cases[] = {
        {"elevenlabs", Reply::json(200, R"([{"model_id":"a"},{"model_id":"b","can_do_text_to_speech":false},{"model_id":"c"}])"),
         "The key works · 2 models available", "/v1/models", "xi-api-key", "xi-secret"},
        {"cartesia", Reply::json(200, R"({"data":[]})"), "The key works · voices in 44 languages, including Romanian",
         "/voices?limit=1", "authorization", "Bearer ca-secret"},
        {"rime", Reply::json(200, "\x01\x02"), "The key works (checked with a 5-character synthesis) · Rime has no Romanian voices",
         "/", "authorization", "Bearer ri-secret"},
        {"sarvam", Reply::json(200, "\x01"), "The key works (checked with a one-character synthesis) · Sarvam doesn't support Romanian",
         "/text-to-speech/stream", "api-subscription-key", "sv-secret"},
    };
    for (const auto& c : cases) {
        next = c.reply;
        const auto before = server.request_count();
        auto got = run(c.id);
        ASSERT_TRUE(got) << c.id << ": " << got.error();
        EXPECT_EQ(got->detail, c.detail);
        ASSERT_EQ(server.request_count(), before + 1);
        const auto req = server.requests().back();
        EXPECT_EQ(req.target, c.target) << c.id;
        EXPECT_EQ(req.headers.at(c.key_header), c.key_value) << c.id;
        if (std::string_view(c.id) == "cartesia") {
            EXPECT_EQ(req.headers.at("cartesia-version"), "2026-08-14");
        }
        if (std::string_view(c.id) == "rime") {
            EXPECT_EQ(req.body, R"({"lang":"eng","modelId":"mistv3","samplingRate":8000,"speaker":"astra","text":"Test."})");
        }
        if (std::string_view(c.id) == "sarvam") {
            EXPECT_EQ(req.body, R"({"language_code":"en-IN","model":"bulbul:v3","output_audio_codec":"linear16","speaker":"shubh","speech_sample_rate":8000,"text":"a"})");
        }
    }
    next = Reply::json(402, R"({"detail":"payment required"})");
    EXPECT_EQ(run("sarvam").error().code, ErrorCode::no_credit);
}

TEST_F(KeyTest, ProviderWithoutAClientInThisVersion) {
    auto got = run("local_whisper");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrorCode::provider);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace vortell::providers
