// The stage-status command end to end over fake local models and a fake ChatGPT account: what
// the snapshot reads (vault keys, ready markers, the local server, the account) and the three
// statuses it gives.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/commands.h"
#include "secrets/memory_backend.h"

namespace vortell::providers {
namespace {

namespace asio = boost::asio;
using models::StageKind;

struct FakeLocal final : LocalModels {
    std::vector<LocalMarker> markers;
    std::optional<std::vector<std::string>> server;
    std::vector<LocalMarker> ready_in(const std::filesystem::path&) override { return markers; }
    asio::awaitable<std::optional<std::vector<std::string>>> server_models(std::string, http::Client) override {
        co_return server;
    }
    std::optional<std::string> ui_name(std::string_view id) override {
        // Names just the model that has no ready marker in the test, so its title in the problem
        // text must come from here and not from a marker.
        if (id == "whisper-medium") return std::string("Whisper Medium");
        return std::nullopt;
    }
    bool recommended(std::string_view id) override { return id == "piper-ro_RO-mihai-medium"; }
    std::vector<std::string> recommended_llm_names() override { return {"gemma3:4b"}; }
    std::vector<VoiceOption> builtin_voices(std::string_view) override { return {}; }
};

struct FakeAccount final : ChatGptAccount {
    ChatGptSummary summary{ChatGptState::not_enabled, "ana@example.com"};
    ChatGptSummary status(const ProviderEnv&) override { return summary; }
    Result<void> require_connected(const ProviderEnv&) override { return {}; }
    Task<std::vector<ModelOption>> models(const ProviderEnv&) override { co_return std::vector<ModelOption>{}; }
    Result<std::shared_ptr<LlmProvider>> llm(const ProviderEnv&) override {
        return fail(ErrorCode::unauthorized, "no");
    }
};

TEST(StageStatusCommand, ReadsTheSnapshotAndGivesThreeStatuses) {
    // The problem and fix labels are compared as English text, so the language is held for the
    // whole test.
    i18n::ScopedLanguage english(i18n::UiLanguage::en);
    asio::io_context io;
    auto registry = std::make_shared<ProviderRegistry>(io.get_executor());
    auto local = std::make_shared<FakeLocal>();
    // whisper-small is ready but whisper-medium is not: the engine below asks for the missing one,
    // while the defaults must settle on the one present.
    local->markers = {{"whisper-small", "Whisper Small", "whisper", std::nullopt},
                      {"piper-ro_RO-mihai-medium", "Mihai", "piper", std::string("ro_RO")}};
    // The recommended gemma3:4b comes second on purpose; taking the first entry would give
    // qwen3:8b and fail both LLM checks.
    local->server = std::vector<std::string>{"qwen3:8b", "gemma3:4b"};
    registry->set_local_models(local);
    registry->set_chatgpt(std::make_shared<FakeAccount>());
    secrets::Secrets vault(std::make_shared<secrets::MemoryBackend>());

    const models::EngineSnapshot engine{
        StageConfig{StageKind::local, "local_whisper", "whisper-medium", std::nullopt},
        StageConfig{StageKind::cloud, "chatgpt", "", std::nullopt},
        StageConfig{StageKind::local, "local_piper", "", std::nullopt}};
    // An empty optional means the coroutine never got this far, which differs from a Result
    // holding an error.
    std::optional<Result<std::vector<StageStatus>>> out;
    std::optional<models::EngineSnapshot> fresh;
    // The closure captures by reference, so it and the locals it uses must outlive io.run().
    auto task = [&]() -> asio::awaitable<void> {
        out = co_await agent_stage_status(registry, registry->env(vault, "http://127.0.0.1:11434/v1"), "/models",
                                          engine, AgentLanguage::ro_ro);
        fresh = co_await defaults::defaults(registry, registry->env(vault, "http://127.0.0.1:11434/v1"),
                                            "/models", AgentLanguage::ro_ro);
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run();
    // A detached coroutine drops its exception, so a throw shows up here as an empty value; both
    // layers are checked before the double dereference.
    ASSERT_TRUE(out && *out);
    const auto& st = **out;
    ASSERT_EQ(st.size(), 3u);

    // Whisper: the chosen model is missing, named by the catalogue; local Whisper itself is the
    // pick, so no "use" fix.
    EXPECT_EQ(st[0].stage, PipelineStage::stt);
    EXPECT_FALSE(st[0].usable);
    EXPECT_EQ(st[0].problem, "The model “Whisper Medium” isn't downloaded.");
    ASSERT_EQ(st[0].fixes.size(), 1u);
    EXPECT_EQ(st[0].fixes[0].kind, StageFixKind::open_local_models);

    // ChatGPT without the plan: the local server's recommended model is offered instead.
    EXPECT_FALSE(st[1].usable);
    // The size is asserted first because both entries are indexed, and their order is part of the
    // expectation.
    ASSERT_EQ(st[1].fixes.size(), 2u);
    EXPECT_EQ(st[1].fixes[0].label, "Use the local LLM");
    EXPECT_EQ(st[1].fixes[0].stage_config,
              (StageConfig{StageKind::local, "local_openai", "gemma3:4b", std::nullopt}));
    EXPECT_EQ(st[1].fixes[1].label, "Allow use of the plan");

    // The Romanian Piper voice serves an empty voice.
    EXPECT_TRUE(st[2].usable);

    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->stt, (StageConfig{StageKind::local, "local_whisper", "whisper-small", std::nullopt}));
    EXPECT_EQ(fresh->llm, (StageConfig{StageKind::local, "local_openai", "gemma3:4b", std::nullopt}));
    EXPECT_EQ(fresh->tts.provider, "local_piper");
    EXPECT_EQ(fresh->tts.model, "piper-ro_RO-mihai-medium");
}

}  // namespace
}  // namespace vortell::providers
