/*
 * Runs translate_prompt against a scripted language model and checks both what comes back and what
 * was asked. The fixture joins an in-memory vault, a provider registry and the fake model; run()
 * drives the coroutine to its result, and the fake keeps the requests it got. The tests then
 * compare the returned text or error with those recorded requests.
 */
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/run_support.h"
#include "providers/translate.h"
#include "secrets/memory_backend.h"
#include "secrets/vault.h"

namespace vortell::providers::translate {
namespace {

using models::AgentLanguage;
namespace asio = boost::asio;

// A language model that answers every request with fixed text pieces and remembers the request.
class EchoLlm final : public LlmProvider {
public:
    explicit EchoLlm(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    std::string_view id() const override { return "openai"; }
    Task<LlmStream> chat_stream(LlmRequest request) override {
        // Recorded before anything is streamed, so an empty list proves that the model was never
        // asked.
        seen.push_back(request);
        auto ex = co_await asio::this_coro::executor;
        // The pieces and the closing Done must fit in the 64 slots: the reader is handed out only
        // after the last send, so nothing drains the stream meanwhile.
        auto [tx, rx] = bounded_stream<LlmItem>(ex, 64);
        // Items are built before the co_await line (g++ 12 destroys such temporaries twice).
        for (const auto& p : pieces_) {
            LlmItem item = LlmDelta(delta::Text{p});
            co_await tx.send(std::move(item));
        }
        LlmItem done = LlmDelta(delta::Done{});
        co_await tx.send(std::move(done));
        // rx is a structured binding, which co_return does not move from by itself.
        co_return std::move(rx);
    }
    Task<std::vector<ModelOption>> list_models() override { co_return std::vector<ModelOption>{}; }
    std::vector<LlmRequest> seen;

private:
    std::vector<std::string> pieces_;
};

class Translate : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected error texts below are English.
        i18n::set_app_lang(i18n::UiLanguage::en);
        vault.emplace(std::make_shared<secrets::MemoryBackend>());
        ASSERT_TRUE(vault->replace_all({{"provider:openai", "sk-test-1234567890"}}));
        // Captures the fixture, not the current model, so a test can replace llm after SetUp and
        // the factory returns the new one.
        registry->test_register_llm("openai", [this](const ProviderEnv&, const StageConfig&) -> Result<std::shared_ptr<LlmProvider>> {
            return llm;
        });
    }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    Result<std::string> run(models::AgentInput agent, AgentLanguage target) {
        // Starts as a failure, so a coroutine that never assigns it can't pass for a translation.
        Result<std::string> out = fail(ErrorCode::internal, "not run");
        TranslateContext ctx{registry, registry->env(*vault, ""), "/nonexistent-models"};
        env.run([&]() -> asio::awaitable<void> { out = co_await translate_prompt(ctx, agent, target); });
        return out;
    }

    static models::AgentInput agent(std::string prompt, AgentLanguage language, std::string provider = "openai") {
        models::AgentInput a;
        a.prompt = std::move(prompt);
        a.language = language;
        a.llm = models::StageConfig{models::StageKind::cloud, std::move(provider), "gpt-5-mini", std::nullopt};
        return a;
    }

    testing::ProviderEnvForTests env;
    // Must stay after env, whose client its initializer uses.
    std::shared_ptr<ProviderRegistry> registry = std::make_shared<ProviderRegistry>(*env.client);
    std::optional<secrets::Secrets> vault;
    // Joined, the pieces give "  Hello, {{name}}!\n ". The blank after the comma ends the first
    // piece, so trimming each piece instead of the whole reply would lose it.
    std::shared_ptr<EchoLlm> llm = std::make_shared<EchoLlm>(std::vector<std::string>{"  Hello, ", "{{name}}!\n "});
};

TEST_F(Translate, AutoReadsAsRomanianAndTheReplyIsTrimmed) {
    auto r = run(agent("  Salut, {{name}}!\n", AgentLanguage::auto_), AgentLanguage::en_us);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Hello, {{name}}!");
    ASSERT_EQ(llm->seen.size(), 1u);
    const auto& req = llm->seen[0];
    ASSERT_EQ(req.messages.size(), 2u);
    EXPECT_TRUE(req.messages[0].content.starts_with(
        "You translate the instructions of a phone voice agent from Romanian into English."));
    EXPECT_NE(req.messages[0].content.find("double curly braces ({{…}})"), std::string::npos);
    // The prompt is trimmed on its way out too, with its placeholder untouched.
    EXPECT_EQ(req.messages[1].content, "Salut, {{name}}!");
    EXPECT_EQ(req.temperature, 0.0f);
    EXPECT_EQ(req.max_tokens, 8000u);
    EXPECT_TRUE(req.thorough);
    EXPECT_TRUE(req.tools.empty());
}

TEST_F(Translate, SpanishAddressesTheCallerFormally) {
    ASSERT_TRUE(run(agent("Hello", AgentLanguage::en_us), AgentLanguage::es_es));
    // The instructions to the model are written in the target language, here Spanish.
    EXPECT_TRUE(llm->seen.at(0).messages[0].content.starts_with("Traduces del inglés al español"));
    EXPECT_NE(llm->seen.at(0).messages[0].content.find("trata a quien llama de usted"), std::string::npos);
}

TEST_F(Translate, RefusalsAndEmptyReplies) {
    auto blank = run(agent(" \n\t ", AgentLanguage::ro_ro), AgentLanguage::en_us);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), AppError::make(ErrorCode::invalid_input,
                                            "The agent's main instructions are empty: there is nothing to translate."));
    EXPECT_TRUE(llm->seen.empty());

    // The vault holds a key for openai alone.
    auto no_key = run(agent("Salut", AgentLanguage::ro_ro, "anthropic"), AgentLanguage::en_us);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().code, ErrorCode::provider);
    EXPECT_TRUE(no_key.error().message.starts_with("The agent's language model can't be used right now: "))
        << no_key.error().message;

    // The pieces join to " \n", which trims to nothing and counts as a failure, not as an empty
    // translation.
    llm = std::make_shared<EchoLlm>(std::vector<std::string>{" ", "\n"});
    auto empty = run(agent("Salut", AgentLanguage::ro_ro), AgentLanguage::it_it);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "The model returned no translation.");
}

}  // namespace
}  // namespace vortell::providers::translate
