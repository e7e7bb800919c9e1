// The chat, transcription and speech clients against fake services on 127.0.0.1 replaying each
// service's recorded stream format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/i18n.h"
#include "providers/anthropic.h"
#include "providers/fake_server.h"
#include "providers/gemini.h"
#include "providers/openai.h"
#include "providers/run_support.h"
#include "wait.h"
#include "source_tree.h"

namespace vortell::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using testing::RecordedRequest;
using testing::fixture;
using testing::split_every;
namespace asio = boost::asio;

// What one streamed reply amounts to. A reply that ended properly has done set, one that failed
// midway has error set along with whatever text and calls came before it. If the stream never
// opened, all fields stay empty.
struct Reply_ {
    std::string text;
    std::vector<ToolCall> calls;
    std::optional<json::Value> data;
    std::optional<delta::Done> done;
    std::optional<AppError> error;
    std::vector<LlmDelta> deltas;
};

// Folds the items in arrival order and checks the ending rule on the way: an error or a Done may
// stand only in the last place. The raw deltas are kept too, for tests that care about their
// order.
Reply_ summarize(const std::vector<LlmItem>& items) {
    Reply_ r;
    ToolCallAssembler calls;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i]) {
            EXPECT_EQ(i + 1, items.size()) << "an error item must be the last";
            // The item holds no delta here, so the rest of the loop body must be skipped before it
            // is dereferenced.
            r.error = items[i].error();
            continue;
        }
        const auto& d = *items[i];
        r.deltas.push_back(d);
        // The assembler sees every delta, of whatever kind, and joins the pieces of each tool
        // call; the finished calls are read after the loop.
        calls.add(d);
        if (auto t = std::get_if<delta::Text>(&d)) r.text += t->text;
        // Text is appended piece by piece, but provider data is replaced, so the last such delta
        // wins.
        if (auto p = std::get_if<delta::ProviderData>(&d)) r.data = p->data;
        if (auto x = std::get_if<delta::Done>(&d)) {
            EXPECT_EQ(i + 1, items.size()) << "Done must be the last item";
            r.done = *x;
        }
    }
    r.calls = calls.calls();
    return r;
}

json::Value body_of(const RecordedRequest& r) { return json::Value::parse(r.body); }

// Compares with a golden file; a missing golden file fails and shows what was sent.
void expect_golden(const json::Value& actual, const std::string& name) {
    // Both sides are compared as parsed JSON, so the layout of the golden file does not matter. An
    // existing golden file is never overwritten, because writing happens only after reading it has
    // failed.
    std::string text;
    try {
        text = fixture(name);
    } catch (const std::exception&) {
        // With this variable set the test goes on without comparing anything, so that run says
        // nothing about the request's content.
        if (std::getenv("VORTELL_WRITE_GOLDEN")) {  // to create a new golden file, then review it
            std::ofstream(std::string(VORTELL_TEST_FIXTURES) + "/providers/" + name) << actual.dump(2) << "\n";
            return;
        }
        ADD_FAILURE() << "missing golden " << name << ", actual:\n" << actual.dump(2);
        return;
    }
    EXPECT_EQ(json::Value::parse(text), actual) << "actual:\n" << actual.dump(2);
}

// The tool's name, description and schema are sent in the request bodies that golden files record,
// so a change here means changing those files as well.
std::vector<ToolSpec> schedule_tool() {
    return {ToolSpec{"check_schedule", "Opening hours of a day",
                     json::Value::parse(R"({"type":"object","properties":{"day":{"type":"string"}},"required":["day"]})")}};
}

class Streams : public ::testing::Test {
protected:
    // Supplies the runtime that the coroutines run on and the HTTP client given to the providers.
    testing::ProviderEnvForTests env;
    // Messages are made on the runtime's threads: the process-wide language counts.
    void SetUp() override { i18n::set_app_lang(i18n::UiLanguage::en); }
    // The setting outlives the fixture, so the next test in this process starts from Romanian and
    // not from the English that the expected messages here need.
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }
    // Post-increment makes only the request that finds 0 the first one. GoogleTest builds a new
    // fixture object for each test, so the count starts again every time.
    std::atomic<int> replies{0};

    // True for the first request a fake service answers in this test.
    bool server_first_reply() { return replies++ == 0; }

    // How long a stream may go without data: generous, since a loaded machine may pause a fake
    // service for a while; the test of a stall makes it short.
    std::chrono::milliseconds stall_timeout = vortell::test::kEventually;
    // Copies stall_timeout as it is now. A test that wants another value must set it before it
    // builds its client.
    sse::SseStreamOptions stream_options() {
        sse::SseStreamOptions o;
        o.stall_timeout = stall_timeout;
        return o;
    }

    // The id chooses the service and with it the protocol: in these tests "groq" posts to
    // /v1/chat/completions and "openai" to /v1/responses. The base URL ends in a slash, yet the
    // expected targets contain no double slash. A malformed key still gives an endpoint here; it
    // is refused later, when a call is made.
    std::shared_ptr<openai::OpenAiLlm> openai_llm(const FakeServer& s, const std::string& id, std::optional<std::string> key = "sk-test") {
        auto ep = openai::make_endpoint(id, key, "", *env.client, {.test_base_url = s.base_url() + "/v1/"});
        EXPECT_TRUE(ep.has_value());
        return std::make_shared<openai::OpenAiLlm>(std::move(*ep), openai::OpenAiOptions{stream_options()});
    }

    // One request, its whole reply.
    Reply_ ask(LlmProvider& llm, LlmRequest req, std::optional<AppError>* open_error = nullptr) {
        // The coroutine writes into this local by reference, so the result is usable only because
        // env.run comes back after the coroutine has finished.
        Reply_ out;
        env.run([&]() -> asio::awaitable<void> {
            auto stream = co_await llm.chat_stream(std::move(req));
            if (!stream) {
                // Failing to open is a test failure unless the caller passed a place for the
                // error. Tests that omit it therefore also prove that their error came from inside
                // the stream.
                if (open_error) *open_error = stream.error();
                else ADD_FAILURE() << stream.error();
                co_return;
            }
            auto items = co_await testing::collect(std::move(*stream));
            out = summarize(items);
        });
        return out;
    }

    // Shared by most chat tests, and its content ends up in golden request files. The Romanian
    // letters also send multi-byte text through the request body.
    static LlmRequest schedule_request(std::string model) {
        LlmRequest req;
        req.model = std::move(model);
        req.messages = {ChatMessage::system("Ești recepționerul salonului."), ChatMessage::user("Ce program aveți luni?")};
        req.tools = schedule_tool();
        req.max_tokens = 700;
        return req;
    }

    // The conversation after a reply with one tool call and its result.
    static void add_turn(LlmRequest& req, const Reply_& r, const std::string& provider) {
        // Appends the assistant's message first and the tool results after it, so each result
        // follows the call it answers.
        ChatMessage a = ChatMessage::assistant(r.text);
        a.tool_calls = r.calls;
        // The data goes back unchanged, labelled with the provider it came from. A reply without
        // any leaves blocks unset.
        if (r.data) a.blocks = ProviderBlocks{provider, *r.data};
        req.messages.push_back(a);
        // The result carries the id of its call, which is what ties the two together. A reply with
        // no calls adds only the assistant's message.
        for (const auto& c : r.calls) req.messages.push_back(ChatMessage::tool_result(c.id, R"({"open":"9-17"})"));
    }
};

TEST_F(Streams, ChatCompletionsTextArrivesWithUsage) {
    FakeServer server([](const RecordedRequest&) {
        // Seven-byte pieces cut through field names, JSON and possibly a two-byte letter such as
        // "ă", so the text below is right only if partial input is kept between reads.
        auto r = Reply::sse(split_every(fixture("openai_chat/text.sse"), 7));
        return r;
    });
    auto llm = openai_llm(server, "groq");
    LlmRequest req;
    // The spaces around the name are deliberate input: the body sent must hold the trimmed name.
    req.model = " llama-3.3-70b ";
    req.messages = {ChatMessage::user("Salut")};
    auto r = ask(*llm, req);
    EXPECT_EQ(r.text, "Bună ziua, cu ce vă pot ajuta?");
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.done->finish, FinishReason::stop);
    EXPECT_EQ(r.done->usage, (Usage{42, 9}));
    EXPECT_FALSE(r.error);
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer sk-test");
    EXPECT_EQ(body_of(sent)["model"], "llama-3.3-70b");
    // An option the request leaves unset must be absent from the body, not sent with some default.
    EXPECT_FALSE(body_of(sent).contains("temperature"));
}

TEST_F(Streams, ToolCallsAssembleByIndexEvenWhenArgumentsComeBeforeTheName) {
    FakeServer server([](const RecordedRequest&) { return Reply::sse(split_every(fixture("openai_chat/tools.sse"), 13)); });
    auto r = ask(*openai_llm(server, "groq"), schedule_request("llama"));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0], (ToolCall{"call_abc", "lookup_place", R"({"city":"Cluj"})"}));
    EXPECT_EQ(r.calls[1], (ToolCall{"call_def", "end_call", R"({"reason":"done"})"}));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.done->finish, FinishReason::tool_calls);
    EXPECT_EQ(r.done->usage, (Usage{80, 21}));  // Groq's placement under x_groq
    // The held-back arguments follow their ToolCallStart.
    auto start = std::find(r.deltas.begin(), r.deltas.end(), LlmDelta(delta::ToolCallStart{1, "call_def", "end_call"}));
    // Must be an ASSERT: the next check reads the element after start, which is not allowed when
    // start is the end.
    ASSERT_NE(start, r.deltas.end());
    EXPECT_EQ(*(start + 1), LlmDelta(delta::ToolCallArgs{1, R"({"reason":"done"})"}));
}

TEST_F(Streams, StreamCutOffBeforeItsEndMarkerEndsWithAnErrorNotDone) {
    for (const char* name : {"openai_chat/cut.sse", "gemini/cut.sse"}) {
        FakeServer server([&](const RecordedRequest&) {
            // The whole fixture goes out in one piece, so the missing end of the reply is the only
            // thing out of the ordinary.
            Reply r = Reply::sse({fixture(name)});
            r.cut = std::string(name).starts_with("openai");  // one closes mid-body, the other ends cleanly
            return r;
        });
        Reply_ r;
        if (std::string(name).starts_with("openai")) {
            r = ask(*openai_llm(server, "groq"), schedule_request("llama"));
            ASSERT_TRUE(r.error) << name;
            EXPECT_EQ(r.error->message, "The response from Groq was cut off or is invalid.");
        } else {
            gemini::GeminiLlm llm("g-key", *env.client, {.test_base_url = server.base_url(), .stream = stream_options()});
            r = ask(llm, schedule_request("gemini-2.5-flash"));
            ASSERT_TRUE(r.error) << name;
            EXPECT_EQ(r.error->message, "The response from Gemini was cut off or is invalid.");
        }
        EXPECT_EQ(r.error->code, ErrorCode::provider);
        // Done would tell the caller that the reply is complete, so a cut reply must end without
        // it, even when the connection itself closed normally.
        EXPECT_FALSE(r.done) << name;
    }
}

TEST_F(Streams, StallGivesTheDeltasThenATimeoutAndClosesTheConnection) {
    FakeServer server([](const RecordedRequest&) {
        auto text = fixture("openai_chat/text.sse");
        // Sends everything before the chunk that carries finish_reason, then goes silent. The
        // search text must match the fixture exactly: if it is not found, substr(0, npos) sends
        // the whole recording and the test no longer shows a stall.
        Reply r = Reply::sse({text.substr(0, text.find("data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\""))});
        r.stall = true;
        return r;
    });
    // Has to come before openai_llm, which copies the value into the client's options.
    stall_timeout = 300ms;
    auto r = ask(*openai_llm(server, "deepseek"), schedule_request("deepseek-chat"));
    // The text that came before the silence is still delivered; the timeout follows it as the last
    // item.
    EXPECT_EQ(r.text, "Bună ziua, cu ce vă pot ajuta?");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, ErrorCode::timeout);
    EXPECT_EQ(r.error->message, "DeepSeek stopped responding (no data for 30 s).");
    // Reporting the timeout is not enough: the client must also let go of a connection the server
    // is still holding open.
    EXPECT_TRUE(server.wait_client_closes(1));
}

TEST_F(Streams, DroppedConsumerClosesTheConnection) {
    FakeServer server([](const RecordedRequest&) {
        Reply r = Reply::sse({});
        // A valid delta sent over and over, with no finish reason and no end marker, so the reply
        // does not complete by itself and the consumer has to leave.
        r.endless_piece = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"bla \"}}]}\n\n";
        r.gap = 5ms;
        return r;
    });
    auto llm = openai_llm(server, "groq");
    int got = 0;
    // The stream is local to the coroutine, so returning after three items destroys it while the
    // server is still sending. That destruction alone must close the connection, as nothing else
    // here cancels the request.
    env.run([&]() -> asio::awaitable<void> {
        auto stream = co_await llm->chat_stream(schedule_request("llama"));
        EXPECT_TRUE(stream.has_value());
        for (int i = 0; i < 3; ++i)
            if (auto item = co_await stream->next(); item && *item) ++got;
        // The stream goes out of scope here.
    });
    EXPECT_EQ(got, 3);
    EXPECT_TRUE(server.wait_client_closes(1));
}

TEST_F(Streams, ErrorAnswersAreClassifiedBeforeAnyStream) {
    struct Case {
        int status;
        std::string body;
        ErrorCode code;
    };
    // Some bodies are plain text or HTML, so the code must be found without a JSON error object:
    // 402 gives no_credit and 500 gives provider_unavailable.
    const Case cases[] = {
        {401, R"({"error":{"message":"Invalid API key","type":"invalid_request_error","code":"invalid_api_key"}})", ErrorCode::unauthorized},
        {402, "Payment Required", ErrorCode::no_credit},
        {429, R"({"error":{"message":"Rate limit reached","type":"rate_limit_error"}})", ErrorCode::rate_limited},
        {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", ErrorCode::provider_unavailable},
        {500, "<html>Internal</html>", ErrorCode::provider_unavailable},
    };
    for (const auto& c : cases) {
        FakeServer server([&](const RecordedRequest&) { return Reply::json(c.status, c.body); });
        anthropic::AnthropicLlm llm("a-key", *env.client, {.test_base_url = server.base_url(), .stream = stream_options()});
        std::optional<AppError> err;
        // Passing err is what makes these refusals expected. The error must come from chat_stream
        // itself, since an error inside the stream would leave err empty.
        ask(llm, schedule_request("claude-sonnet-4-6"), &err);
        ASSERT_TRUE(err) << c.status;
        EXPECT_EQ(err->code, c.code) << c.status << " " << err->message;
    }
    // A 200 answer that is not JSON, where JSON is expected.
    FakeServer server([](const RecordedRequest&) { return Reply::json(200, "<html>portal</html>"); });
    anthropic::AnthropicLlm llm("a-key", *env.client, {.test_base_url = server.base_url()});
    auto llm_openai = openai_llm(server, "openai");
    env.run([&]() -> asio::awaitable<void> {
        // EXPECT and not ASSERT is used inside coroutines, because ASSERT expands to a plain
        // return, which a coroutine does not allow. Hence the separate if before error() is read.
        auto a = co_await llm.list_models();
        EXPECT_FALSE(a);
        if (!a) {
            EXPECT_EQ(a.error().message, "Anthropic sent a response that isn't valid JSON.");
        }
        auto o = co_await llm_openai->list_models();
        EXPECT_FALSE(o);
        if (!o) {
            EXPECT_EQ(o.error().message, "OpenAI sent an invalid model list.");
        }
    });
}

TEST_F(Streams, ResponsesReasoningReplayRoundTrip) {
    FakeServer server([&](const RecordedRequest&) {
        // Read once per request, since each call counts one up. The first request gets the reply
        // with the tool call, the second the closing text.
        const bool first = server_first_reply();
        return Reply::sse(split_every(fixture(first ? "responses/tool_reasoning.sse" : "responses/text.sse"), 29));
    });
    auto llm = openai_llm(server, "openai");
    auto req = schedule_request("gpt-5-mini");
    auto r = ask(*llm, req);
    EXPECT_EQ(r.text, "Verific programul.");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], (ToolCall{"call_77", "check_schedule", R"({"day":"luni"})"}));
    // The provider data must be an array here; its three entries are what add_turn puts into the
    // next request.
    ASSERT_TRUE(r.data && r.data->is_array());
    EXPECT_EQ(r.data->size(), 3u);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(*r.done, (delta::Done{Usage{120, 33}, FinishReason::tool_calls}));
    // Records the request before any history exists; the second golden file shows what the
    // replayed turn adds.
    expect_golden(body_of(server.requests().at(0)), "responses/first_request.json");

    // The same request object grows by the assistant's turn and the tool result, so the second
    // call sends the full conversation again.
    add_turn(req, r, "openai");
    auto second = ask(*llm, req);
    EXPECT_EQ(second.text, "Luni suntem deschiși 9-17.");
    EXPECT_EQ(server.requests().at(1).target, "/v1/responses");
    expect_golden(body_of(server.requests().at(1)), "responses/replay_request.json");
}

TEST_F(Streams, AnthropicThinkingReplayRoundTrip) {
    FakeServer server([&](const RecordedRequest&) {
        return Reply::sse(split_every(fixture(server_first_reply() ? "anthropic/tool_thinking.sse" : "anthropic/text.sse"), 31));
    });
    // The trailing slash on the base URL must not show up in the target, which is checked to be
    // /v1/messages.
    anthropic::AnthropicLlm llm("a-key", *env.client, {.test_base_url = server.base_url() + "/", .stream = stream_options()});
    auto req = schedule_request("claude-sonnet-4-6");
    auto r = ask(llm, req);
    EXPECT_EQ(r.text, "Un moment, verific.");
    ASSERT_EQ(r.calls.size(), 1u);
    // Arguments are compared as text, so the space after the colon counts: they must be passed on
    // as received, not parsed and written again.
    EXPECT_EQ(r.calls[0], (ToolCall{"toolu_01", "check_schedule", R"({"day": "luni"})"}));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(*r.done, (delta::Done{Usage{215, 57}, FinishReason::tool_calls}));
    const auto first = server.requests().at(0);
    EXPECT_EQ(first.target, "/v1/messages");
    EXPECT_EQ(first.headers.at("x-api-key"), "a-key");
    EXPECT_EQ(first.headers.at("anthropic-version"), "2026-10-21");

    add_turn(req, r, "anthropic");
    auto second = ask(llm, req);
    EXPECT_EQ(second.text, "Luni: 9-17.");
    // Only the second body is compared, as it is the one that contains the earlier reply's blocks
    // and the tool result.
    expect_golden(body_of(server.requests().at(1)), "anthropic/replay_request.json");
}

TEST_F(Streams, GeminiThoughtSignatureReplayRoundTripWithTheKeyInAHeader) {
    FakeServer server([&](const RecordedRequest&) {
        return Reply::sse(split_every(fixture(server_first_reply() ? "gemini/tool_thought.sse" : "gemini/text.sse"), 17));
    });
    // This base URL already contains the version, and it must appear only once in the target.
    gemini::GeminiLlm llm("g-key", *env.client, {.test_base_url = server.base_url() + "/v1beta", .stream = stream_options()});
    auto req = schedule_request("gemini-3-flash");
    auto r = ask(llm, req);
    EXPECT_EQ(r.text, "Verific imediat.");  // the thought is not spoken
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], (ToolCall{"gemini_call_0", "check_schedule", R"({"day":"luni"})"}));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(*r.done, (delta::Done{Usage{53, 21}, FinishReason::tool_calls}));
    const auto first = server.requests().at(0);
    // The full target is compared, so a key added to the query string would fail here; the key is
    // expected in the header instead.
    EXPECT_EQ(first.target, "/v1beta/models/gemini-3-flash:streamGenerateContent?alt=sse");
    EXPECT_EQ(first.headers.at("x-goog-api-key"), "g-key");

    add_turn(req, r, "gemini");
    auto second = ask(llm, req);
    EXPECT_EQ(second.text, "Luni: 9-17.");
    expect_golden(body_of(server.requests().at(1)), "gemini/replay_request.json");
}

TEST_F(Streams, DeepSeekReasoningReplayRoundTrip) {
    FakeServer server([&](const RecordedRequest&) {
        return Reply::sse({fixture(server_first_reply() ? "openai_chat/deepseek_reasoning.sse" : "openai_chat/text.sse")});
    });
    // Uses the same client class as the Groq tests, but here reasoning_content must be captured as
    // provider data and come back in the next request.
    auto llm = openai_llm(server, "deepseek");
    LlmRequest req;
    req.model = "deepseek-chat";
    req.messages = {ChatMessage::user("Program?")};
    auto r = ask(*llm, req);
    ASSERT_TRUE(r.data);
    EXPECT_EQ(*r.data, json::Value::parse(R"({"reasoning_content":"Apelantul întreabă de program."})"));
    add_turn(req, r, "deepseek");
    // The conversation needs a new user message after the assistant's turn before it is sent
    // again.
    req.messages.push_back(ChatMessage::user("Mulțumesc"));
    // The answer is ignored; the call is made only for the request that it sends.
    ask(*llm, req);
    expect_golden(body_of(server.requests().at(1)), "openai_chat/deepseek_replay_request.json");
}

TEST_F(Streams, AnthropicErrorEventEndsTheReply) {
    FakeServer server([](const RecordedRequest&) { return Reply::sse({fixture("anthropic/overloaded.sse")}); });
    anthropic::AnthropicLlm llm("a-key", *env.client, {.test_base_url = server.base_url(), .stream = stream_options()});
    // The stream opens normally and the error arrives as an event in it, so no place for an
    // opening error is given. The service's own word, "Overloaded", is kept in brackets at the end
    // of the message.
    auto r = ask(llm, schedule_request("claude-sonnet-4-6"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "Anthropic is overloaded right now. Try again in a few seconds. (Overloaded)");
}

TEST_F(Streams, LocalModelDetectionSkipsEmbeddingAndRerankModelsAndToolsAreNeverDropped) {
    FakeServer server([](const RecordedRequest& r) {
        // The first two ids are passed over although their capitals differ from plain "embed" and
        // "reranker", and the repeated qwen3 id does no harm.
        if (r.target == "/v1/models")
            return Reply::json(200, R"({"data":[{"id":"nomic-Embed-text"},{"id":"BGE-Reranker-v2"},{"id":"qwen3:8b"},{"id":"qwen3:8b"}]})");
        return Reply::json(400, R"({"error":{"message":"registry.ollama.ai/library/qwen3:8b does not support tools"}})");
    });
    auto ep = openai::make_endpoint("local_openai", std::nullopt, server.base_url() + "/v1", *env.client);
    ASSERT_TRUE(ep);
    openai::OpenAiLlm llm(std::move(*ep));
    // Both rounds use the same client, so the second one can take the detected model from the
    // first instead of listing again.
    for (bool thorough : {false, true}) {
        // An empty model name is what makes the client ask the server which models it has.
        auto req = schedule_request("");
        req.thorough = thorough;
        std::optional<AppError> err;
        ask(llm, req, &err);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code, ErrorCode::provider);
        // The message must name the model that was detected, since the caller never gave one.
        EXPECT_NE(err->message.find("“qwen3:8b”"), std::string::npos) << err->message;
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);  // one model list (cached), one chat request per call: no resend without tools
    EXPECT_EQ(reqs[0].target, "/v1/models");
    EXPECT_FALSE(reqs[0].headers.contains("authorization"));
    // Starts at 1 because request 0 is the model list. Both chat requests must still carry the
    // tools, even after the first was refused because of them.
    for (std::size_t i = 1; i < reqs.size(); ++i) {
        EXPECT_EQ(body_of(reqs[i])["model"], "qwen3:8b");
        EXPECT_TRUE(body_of(reqs[i]).contains("tools"));
    }
}

TEST_F(Streams, RedirectsAreNotFollowedWithAKeyAndBadKeysAreNeverSent) {
    FakeServer server([](const RecordedRequest& r) {
        // Only a client that follows the redirect gets here, and its answer is a valid empty list,
        // so success shows that the redirect was taken.
        if (r.target == "/elsewhere") return Reply::json(200, R"({"data":[]})");
        Reply x = Reply::json(302, "{}");
        x.headers.push_back({"Location", "/elsewhere"});
        return x;
    });
    auto keyed = openai_llm(server, "groq");
    // The CR and LF would end the authorization header and start a second one, so the key must be
    // refused with invalid_input before anything is sent.
    auto bad_key = openai_llm(server, "groq", std::string("sk-1\r\nX-Injected: yes"));
    auto ep = openai::make_endpoint("local_openai", std::nullopt, server.base_url() + "/v1", *env.client);
    openai::OpenAiLlm local(std::move(*ep));
    env.run([&]() -> asio::awaitable<void> {
        auto a = co_await keyed->list_models();
        EXPECT_FALSE(a);
        if (!a) {
            EXPECT_EQ(a.error().message, "Groq rejected the request (302).");
        }
        auto b = co_await bad_key->list_models();
        EXPECT_FALSE(b);
        if (!b) {
            EXPECT_EQ(b.error().code, ErrorCode::invalid_input);
        }
        auto c = co_await local.list_models();  // no key: the redirect is followed
        EXPECT_TRUE(c);
    });
    const auto reqs = server.requests();
    // One request from the keyed client, none from the client with the bad key and two from the
    // local one, which make three.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/v1/models");
    EXPECT_EQ(reqs[1].target, "/v1/models");  // the local one
    EXPECT_EQ(reqs[2].target, "/elsewhere");
}

TEST_F(Streams, LargeBodiesStreamThroughASmallBufferAndCapsAreEnforced) {
    std::string big;
    // Counting numbers make the text differ from place to place, so a lost, repeated or swapped
    // piece changes it. The loop stops at the first length of 3,000,000 or more.
    for (int i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i) + ",";
    FakeServer server([&](const RecordedRequest&) {
        Reply r;
        r.pieces = split_every(big, 65536);
        return r;
    });
    platform::http::ClientOptions small;
    // The buffer holds a quarter of one 64 KiB piece, so the body can arrive only if reading and
    // receiving take turns.
    small.max_buffered_bytes = 16 * 1024;
    auto client = platform::http::Client::create(env.rt.executor(), small);
    env.run([&]() -> asio::awaitable<void> {
        // Requests are built before the co_await line (g++ 12 destroys temporaries there twice).
        platform::http::Request first{.url = server.base_url() + "/big"};
        auto res = co_await client.send(std::move(first));
        EXPECT_TRUE(res);
        if (!res) co_return;
        std::string got;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int n = 0;; ++n) {
            auto c = co_await res.response->next_chunk();
            EXPECT_FALSE(c.error);
            // A chunk with neither data nor error marks the end of the body.
            if (c.error || !c.data) break;
            got += *c.data;
            if (n % 16 == 0) {  // a slow reader now and then: the transfer pauses meanwhile
                timer.expires_after(2ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        EXPECT_EQ(got.size(), big.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MB each.
        EXPECT_TRUE(got == big);

        platform::http::Request again{.url = server.base_url() + "/big"};
        auto capped = co_await client.send(std::move(again));
        EXPECT_TRUE(capped);
        if (!capped) co_return;
        // The cap is a third of the body, so read_all must stop with a body error and not return a
        // shortened text as if it were whole.
        auto all = co_await capped.response->read_all(1'000'000);
        EXPECT_TRUE(all.error && all.error->kind == platform::http::ErrorKind::body);
    });
}

TEST_F(Streams, SseEventsBeyondTheLimitEndTheReplyWithAClearError) {
    FakeServer server([](const RecordedRequest&) {
        return Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(5000, 'a') + "\"}}]}\n\n"});
    });
    auto o = stream_options();
    // The single data line has more than 5000 bytes, so it passes this limit before its event can
    // be read as JSON.
    o.limits.max_line_bytes = 1024;
    auto ep = openai::make_endpoint("groq", "k", "", *env.client, {.test_base_url = server.base_url()});
    openai::OpenAiLlm llm(std::move(*ep), {o});
    auto r = ask(llm, schedule_request("llama"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "The response from Groq is too large.");
}

TEST_F(Streams, SpeechStreamsPcmAndTranscriptionUploadsWav) {
    FakeServer server([](const RecordedRequest& r) {
        if (r.target == "/v1/audio/transcriptions") return Reply::json(200, R"({"text":"  Bună ziua  ","languages":[{"code":"ro"}]})");
        Reply x;
        // The first sample is split over two pieces: 01 must wait for 02 to give 0x0201, low byte
        // first. Then 03 04 give 0x0403 and 05 has no partner.
        x.pieces = {std::string("\x01", 1), std::string("\x02\x03\x04\x05", 4)};
        // The pause helps the two pieces arrive as separate reads, so the byte left over from the
        // first really has to be carried.
        x.gap = 20ms;
        return x;
    });
    auto ep = openai::make_endpoint("openai", "sk", "", *env.client, {.test_base_url = server.base_url() + "/v1"});
    // The endpoint is passed as *ep without a move because the transcription client below needs it
    // too. The speed 1.234 is sent as 1.23.
    openai::OpenAiTts tts(*ep, 1.234f);
    openai::OpenAiStt stt(*ep);
    env.run([&]() -> asio::awaitable<void> {
        // A voice of only spaces counts as none and becomes "alloy", and "pt-BR" is cut to "pt" in
        // the instructions.
        TtsOptions o{.model = "gpt-4o-mini-tts", .voice = "  ", .language = "pt-BR"};
        auto stream = co_await tts.synthesize("Olá", o);
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        std::vector<std::int16_t> samples;
        // An empty item ends the stream, while an item holding an error has to be told apart
        // before its samples are read.
        while (auto item = co_await stream->next()) {
            EXPECT_TRUE(*item);
            if (!*item) break;
            EXPECT_EQ((*item)->sample_rate, 24000u);
            samples.insert(samples.end(), (*item)->samples.begin(), (*item)->samples.end());
        }
        EXPECT_EQ(samples, (std::vector<std::int16_t>{0x0201, 0x0403}));  // the odd last byte is dropped

        // 8000 samples at 16000 per second last 500 ms, the duration expected in the transcript.
        AudioPcm16 audio{std::vector<std::int16_t>(8000, 7), 16000};
        SttOptions so{.model = "gpt-4o-transcribe", .language = "ro-RO", .prompt = "salon"};
        auto t = co_await stt.transcribe(audio, so);
        EXPECT_TRUE(t);
        if (t) {
            EXPECT_EQ(*t, (Transcript{"Bună ziua", "ro", 500, std::nullopt}));
        }
    });
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto speech = body_of(reqs[0]);
    EXPECT_EQ(speech["voice"], "alloy");
    EXPECT_EQ(speech["speed"], 1.23);
    EXPECT_EQ(speech["instructions"],
              "Speak naturally, warmly and clearly, as on the phone, in the language of the text (ISO code pt).");
    // The upload is a multipart form, so its fields are searched for as raw text, including the
    // blank line between a part's header and its value. "ro-RO" is sent as "ro".
    EXPECT_NE(reqs[1].body.find("filename=\"replica.wav\""), std::string::npos);
    EXPECT_NE(reqs[1].body.find("name=\"language\"\r\n\r\nro\r\n"), std::string::npos);
    EXPECT_NE(reqs[1].body.find("name=\"prompt\"\r\n\r\nsalon\r\n"), std::string::npos);
}

TEST_F(Streams, GeminiListingFollowsAtMostFivePagesWithEncodedTokens) {
    FakeServer server([](const RecordedRequest&) {
        // Every answer names a next page, so the listing would go on without end if the client did
        // not stop by itself after five.
        return Reply::json(200, R"({"models":[
            {"name":"models/gemini-3-flash","displayName":"Gemini 3 Flash","supportedGenerationMethods":["generateContent"]},
            {"name":"models/text-embedding-004","supportedGenerationMethods":["embedContent"]},
            {"name":"models/gemini-2.5-flash-preview-tts"}],
            "nextPageToken":"a b&c=d"})");
    });
    gemini::GeminiLlm llm("g-key", *env.client, {.test_base_url = server.base_url() + "/v1beta/"});
    env.run([&]() -> asio::awaitable<void> {
        auto models = co_await llm.list_models();
        EXPECT_TRUE(models);
        if (models) {
            // Each of the five pages adds one model: the embedding and the speech model are left
            // out, and the same model on later pages is not merged.
            EXPECT_EQ(models->size(), 5u);
            EXPECT_EQ(models->at(0), (ModelOption{"gemini-3-flash", "Gemini 3 Flash", std::nullopt, ModelSource::api}));
        }
    });
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].target, "/v1beta/models?pageSize=200");
    // The token must be encoded: a raw & would end the parameter, leaving "a b" as its value and
    // "c=d" as another one.
    EXPECT_EQ(reqs[1].target, "/v1beta/models?pageSize=200&pageToken=a%20b%26c%3Dd");
    for (const auto& r : reqs) EXPECT_EQ(r.headers.at("x-goog-api-key"), "g-key");
}

TEST_F(Streams, EventsAfterDoneInTheSameChunkStillReachTheParserThenTheReplyEnds) {
    FakeServer server([](const RecordedRequest&) {
        // All three events come in one piece, so the one after [DONE] is already in the client's
        // hands when the end marker is read.
        Reply r = Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n"
                              "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"});
        r.stall = true;  // nothing more comes: the reply must not wait for it
        return r;
    });
    auto r = ask(*openai_llm(server, "groq"), schedule_request("llama"));
    EXPECT_EQ(r.text, "ab");
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.done);
    // No chunk carries a finish_reason, so stop is what the client reports when [DONE] arrives
    // without one.
    EXPECT_EQ(r.done->finish, FinishReason::stop);
    // The server is holding the connection open, so the client has to close it once the reply has
    // ended.
    EXPECT_TRUE(server.wait_client_closes(1));
}

}  // namespace
}  // namespace vortell::providers
