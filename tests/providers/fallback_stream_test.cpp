// A language-model reply over a fallback chain, with scripted providers on a manual clock: what
// the caller receives, what each provider is asked, and when a stall makes the chain move on.
#include <future>
#include <limits>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "providers/llm_stream.h"
#include "wait.h"

namespace vortell::providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::ManualClock;

// One step of a scripted reply.
struct Step {
    enum Kind { item, error, stall } kind = item;
    // Used by item steps; the other kinds leave it at its default and the sender ignores it.
    LlmDelta delta = delta::Text{};
    AppError failure;
    runtime::Clock::duration wait{};  // stall: how long; max: for ever
};
Step text(std::string t) { return {Step::item, delta::Text{std::move(t)}}; }
// The usage figures are fixed so that a test can compare the whole Done item.
Step done() { return {Step::item, delta::Done{Usage{10, 5}, FinishReason::stop}}; }
Step item(LlmDelta d) { return {Step::item, std::move(d)}; }
// Ends the script: the sender stops after an error, so steps behind this one are not played.
Step broken(std::string message) {
    return {Step::error, {}, AppError::make(ErrorCode::provider, std::move(message))};
}
Step stall(runtime::Clock::duration d) { return {Step::stall, {}, {}, d}; }
Step forever() { return stall(runtime::Clock::duration::max()); }

// Tests fill this by position: refusal, delay, steps. {{}, {}, {...}} therefore answers at once
// and plays the steps, while {error, {}, {}} refuses the request.
struct Script {
    std::optional<AppError> refuse;         // the request itself fails
    runtime::Clock::duration open_delay{};  // before the request is answered
    std::vector<Step> steps;
};

// A provider that plays one script for each request it receives and keeps the requests for
// inspection. Its sender coroutine refers to the object's script and clock, so both the object and
// the clock must outlive a running reply.
class ScriptedLlm final : public LlmProvider {
public:
    ScriptedLlm(std::string id, Script script, ManualClock& clock)
        : id_(std::move(id)), script_(std::move(script)), clock_(clock) {}

    std::string_view id() const override { return id_; }

    Task<LlmStream> chat_stream(LlmRequest request) override {
        // Noted before any delay or refusal, so a request that fails or is never answered still
        // shows up.
        requests.push_back(request);
        // Without a delay the clock is not touched at all, which lets a test pass a clock that
        // nobody advances.
        if (script_.open_delay > runtime::Clock::duration::zero()) {
            co_await clock_.sleep_for(script_.open_delay);
        }
        if (script_.refuse) co_return fail(*script_.refuse);
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = bounded_stream<LlmItem>(ex, 64);
        // The sender runs on its own, so the stream is handed back before the first step is
        // played, and a stall in the script holds up the items but not the opening.
        asio::co_spawn(ex, produce(std::move(tx)), asio::detached);
        co_return std::move(rx);
    }

    Task<std::vector<ModelOption>> list_models() override { co_return std::vector<ModelOption>{}; }

    std::vector<LlmRequest> requests;

private:
    asio::awaitable<void> produce(StreamSender<LlmItem> tx) {
        for (const Step& s : script_.steps) {
            if (s.kind == Step::stall) {
                // "For ever" sleeps until the latest time point, because adding the longest
                // duration to the current time might not fit into one.
                if (s.wait == runtime::Clock::duration::max()) {
                    co_await clock_.sleep_until(runtime::Clock::time_point::max());
                } else {
                    co_await clock_.sleep_for(s.wait);
                }
                continue;
            }
            LlmItem i = s.kind == Step::error ? LlmItem(std::unexpected(s.failure)) : LlmItem(s.delta);
            // A failed send means that the receiver is gone, so the rest of the script is
            // pointless.
            if (!co_await tx.send(std::move(i))) co_return;
            if (s.kind == Step::error) co_return;
        }
    }

    std::string id_;
    Script script_;
    ManualClock& clock_;
};

// What the caller saw. open_error is set when the stream could not be opened at all; a failure
// later on arrives as the last entry of items instead.
struct Collected {
    std::vector<LlmItem> items;
    std::optional<AppError> open_error;
    bool ended = false;
};

class FallbackStream : public ::testing::Test {
protected:
    // The order of these members matters: the clock is constructed with io, and start reads the
    // clock.
    asio::io_context io;
    ManualClock clock{&io};
    std::map<std::string, std::shared_ptr<ScriptedLlm>> fakes;
    runtime::Clock::time_point start = clock.now();

    // Each fake must be registered before the chain builds its link, since the builder looks the
    // id up with at(), which throws for an unknown one. Registering an id again replaces the
    // earlier fake.
    ScriptedLlm& fake(const std::string& id, Script script) {
        fakes[id] = std::make_shared<ScriptedLlm>(id, std::move(script), clock);
        return *fakes[id];
    }

    // A chain over the fakes: `ids` in order, each with the model "<id>-model".
    std::shared_ptr<Chain<LlmProvider>> chain(std::vector<std::string> ids) {
        Chain<LlmProvider>::Options o;
        o.stage = PipelineStage::llm;
        o.primary = StageConfig{models::StageKind::cloud, ids[0], ids[0] + "-model", std::nullopt};
        if (ids.size() > 1) {
            o.fallbacks.llm = StageConfig{models::StageKind::cloud, ids[1], ids[1] + "-model", std::nullopt};
        }
        // Asking for three ids just turns the local link on; the name of the third is not read
        // here, so a test must register its fake as "local_openai".
        o.fallback_local = ids.size() > 2;  // the third link is always "local_openai"
        o.language = AgentLanguage::ro_ro;
        o.clock = &clock;
        o.build = [this](const StageConfig& c) -> Result<std::shared_ptr<LlmProvider>> {
            return std::static_pointer_cast<LlmProvider>(fakes.at(c.provider));
        };
        auto made = Chain<LlmProvider>::create(std::move(o));
        EXPECT_TRUE(made);
        return *made;
    }

    // No model is set, so the model a provider is seen to receive was filled in by the chain's
    // link.
    static LlmRequest request() {
        LlmRequest r;
        r.messages = {ChatMessage::system("Ești recepționer."), ChatMessage::user("Bună!")};
        r.max_tokens = 700;
        return r;
    }

    // The chain and the request are taken by value because the coroutine runs on after the call
    // that started it; out is a reference and must outlive it. Static, so it does not depend on
    // the fixture object.
    static asio::awaitable<void> collect(std::shared_ptr<Chain<LlmProvider>> chain, LlmRequest req,
                                         Collected& out, std::size_t drop_after) {
        auto stream = co_await chat_stream(std::move(chain), std::move(req));
        if (!stream) {
            out.open_error = stream.error();
            out.ended = true;
            co_return;
        }
        while (auto got = co_await stream->next()) {
            out.items.push_back(std::move(*got));
            // Leaving the loop ends the coroutine and with it the stream, which is how a test
            // plays a caller that walks away early.
            if (out.items.size() >= drop_after) break;
        }
        out.ended = true;
    }

    // Runs the reply to its end, moving the clock in steps of 250 ms while nothing is ready.
    Collected run(std::shared_ptr<Chain<LlmProvider>> c, std::size_t drop_after =
                                                             std::numeric_limits<std::size_t>::max()) {
        Collected out;
        asio::co_spawn(io, collect(std::move(c), request(), out, drop_after), asio::detached);
        // At most 400 steps of 250 ms, that is 100 s of manual time, so a reply that hangs fails
        // the test instead of blocking it. Limits of whole seconds fall exactly on a step, which
        // lets tests compare switch times for equality.
        for (int i = 0; i < 400 && !out.ended; ++i) {
            // A poll that runs out of work leaves the io_context stopped, and later polls would
            // return at once without this restart.
            io.restart();
            io.poll();
            // Time moves just after everything ready has run, so work that needs no waiting takes
            // no manual time.
            if (!out.ended) clock.advance(250ms);
        }
        // One more round for handlers that became ready when the caller finished.
        io.restart();
        io.poll();
        EXPECT_TRUE(out.ended);
        return out;
    }

    static std::vector<std::string> texts(const Collected& c) {
        std::vector<std::string> out;
        for (const auto& i : c.items) {
            // The first test skips error items, which hold no delta to look into.
            if (i && std::holds_alternative<delta::Text>(*i)) out.push_back(std::get<delta::Text>(*i).text);
        }
        return out;
    }
};

TEST_F(FallbackStream, OneLinkPassesTheProviderStreamStraightThrough) {
    // The 30 s stall is far longer than the limits that make a chain with fallbacks move on, so a
    // passing test shows that they do not apply to a single link.
    fake("openai", {{}, {}, {text("Bu"), text("nă"), stall(30s), text(" ziua"), done()}});
    auto c = chain({"openai"});
    const Collected out = run(c);
    // Token by token, no time limit of ours, no buffering.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Bu", "nă", " ziua"}));
    ASSERT_EQ(out.items.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<delta::Done>(*out.items.back()));
    EXPECT_EQ(fakes["openai"]->requests.at(0).model, "openai-model");
    EXPECT_TRUE(c->switches().empty());
}

TEST_F(FallbackStream, TextIsReleasedAtSentenceBoundariesAndOtherItemsAtTheEnd) {
    // The first piece releases "Bună ziua. " and holds back "Cu ce". The next text completes that
    // sentence and leaves "Aștept", which waits for " răspunsul" and goes out at the end of the
    // reply, as no blank closes it.
    fake("openai", {{}, {}, {text("Bună ziua. Cu ce"), item(delta::ToolCallStart{0, "c1", "cauta"}),
                             text(" vă pot ajuta? Aștept"),
                             item(delta::ProviderData{{{"r", 1}}}), item(delta::ToolCallArgs{0, "{}"}),
                             item(delta::ProviderData{{{"r", 2}}}), text(" răspunsul"), done()}});
    fake("anthropic", {});
    const Collected out = run(chain({"openai", "anthropic"}));
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Bună ziua. ", "Cu ce vă pot ajuta? ",
                                                    "Aștept răspunsul"}));
    // Three texts and four other items. The tool call pieces keep their order, and of the two
    // ProviderData items just the later one is delivered, after them and before Done.
    ASSERT_EQ(out.items.size(), 7u);
    EXPECT_EQ(*out.items[3], LlmDelta(delta::ToolCallStart{0, "c1", "cauta"}));
    EXPECT_EQ(*out.items[4], LlmDelta(delta::ToolCallArgs{0, "{}"}));
    EXPECT_EQ(*out.items[5], LlmDelta(delta::ProviderData{{{"r", 2}}}));
    EXPECT_EQ(*out.items[6], LlmDelta(delta::Done{Usage{10, 5}, FinishReason::stop}));
    EXPECT_TRUE(fakes["anthropic"]->requests.empty());
}

TEST_F(FallbackStream, FailureBeforeAnyTextResendsTheRequestUnchanged) {
    fake("openai", {AppError::make(ErrorCode::unauthorized, "Cheie refuzată."), {}, {}});
    fake("anthropic", {{}, {}, {text("Salut! "), done()}});
    auto c = chain({"openai", "anthropic"});
    const Collected out = run(c);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Salut! "}));
    // Nothing had reached the caller yet, so the second provider gets the original messages and
    // token limit, with its own model in place.
    const LlmRequest& sent = fakes["anthropic"]->requests.at(0);
    EXPECT_EQ(sent.model, "anthropic-model");
    EXPECT_EQ(sent.messages, request().messages);
    EXPECT_EQ(sent.max_tokens, 700u);
    ASSERT_EQ(c->switches().size(), 1u);
    EXPECT_EQ(c->switches()[0].cause, "Cheie refuzată");
    // The next reply of the call starts where this one ended.
    EXPECT_EQ(c->position().index, 1u);
}

TEST_F(FallbackStream, FailureAfterOneSentenceContinuesWithoutRepeatingIt) {
    // "Cu" had not been released when the error came, so the caller never hears it and the next
    // provider is not told about it.
    fake("openai", {{}, {}, {text("Bună ziua, sunt Ana. Cu"), broken("Conexiunea s-a întrerupt.")}});
    // Repetition is recognised despite capitals and punctuation: with just letters and digits in
    // lower case, both sentences read "bunăziuasuntana", so this one is swallowed.
    fake("anthropic", {{}, {}, {text("BUNĂ ziua — sunt Ana! "), text("Cu ce vă pot ajuta? "),
                                 item(delta::ProviderData{{{"x", 1}}}), done()}});
    const Collected out = run(chain({"openai", "anthropic"}));
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Bună ziua, sunt Ana. ", "Cu ce vă pot ajuta? "}));
    // The resumed reply's ProviderData is not passed on.
    for (const auto& i : out.items) EXPECT_FALSE(std::holds_alternative<delta::ProviderData>(*i));
    EXPECT_TRUE(std::holds_alternative<delta::Done>(*out.items.back()));

    const LlmRequest& sent = fakes["anthropic"]->requests.at(0);
    // The two original messages, then the released text as the assistant's turn, without its
    // trailing blank, then a note asking for the continuation.
    ASSERT_EQ(sent.messages.size(), 4u);
    EXPECT_EQ(sent.messages[2].role, ChatRole::assistant);
    EXPECT_EQ(sent.messages[2].content, "Bună ziua, sunt Ana.");
    EXPECT_EQ(sent.messages[3].role, ChatRole::user);
    EXPECT_EQ(sent.messages[3].content, continuation_note(AgentLanguage::ro_ro));
}

// A sentence as short as "Da." may be a real answer, so it is passed on rather than treated as a
// repeat. It also closes the check, which is why "Vă ajut. " goes through a second time.
TEST_F(FallbackStream, ShortAcknowledgementEndsTheRepeatCheck) {
    fake("openai", {{}, {}, {text("Da. Vă ajut. "), broken("x")}});
    fake("anthropic", {{}, {}, {text("Da. "), text("Vă ajut. "), done()}});
    const Collected out = run(chain({"openai", "anthropic"}));
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Da. Vă ajut. ", "Da. ", "Vă ajut. "}));
}

TEST_F(FallbackStream, EveryLinkFailingReportsTheFirstError) {
    fake("openai", {AppError::make(ErrorCode::rate_limited, "Prea multe cereri."), {}, {}});
    fake("anthropic", {{}, {}, {broken("Al doilea a căzut.")}});
    fake("local_openai", {AppError::make(ErrorCode::network, "Serverul local nu răspunde."), {}, {}});
    // Three links that fail in different ways: a refused request, an error inside the stream, and
    // another refusal.
    auto c = chain({"openai", "anthropic", "local_openai"});
    const Collected out = run(c);
    // The opening itself succeeded, so the failure reaches the caller as the single item of the
    // stream. The two later errors are not shown to it.
    ASSERT_EQ(out.items.size(), 1u);
    ASSERT_FALSE(out.items[0]);
    EXPECT_EQ(out.items[0].error().code, ErrorCode::rate_limited);
    EXPECT_EQ(out.items[0].error().message, "Prea multe cereri.");
    // One switch for each move; the failure of the last link has nowhere to lead and adds none.
    EXPECT_EQ(c->switches().size(), 2u);
}

TEST_F(FallbackStream, SilenceOfEightSecondsBeforeTheFirstItemSwitches) {
    // The request and the first item share one budget: 5 s to answer, then 3 s more.
    fake("openai", {{}, 5s, {forever()}});
    fake("anthropic", {{}, {}, {text("Gata."), done()}});
    auto c = chain({"openai", "anthropic"});
    const Collected out = run(c);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Gata."}));
    ASSERT_EQ(c->switches().size(), 1u);
    EXPECT_EQ(c->switches()[0].code, ErrorCode::timeout);
    EXPECT_EQ(c->switches()[0].at - start, 8s);
}

TEST_F(FallbackStream, UnansweredRequestSwitchesAfterEightSeconds) {
    // The answer would come after 60 s, so the move has to happen while the request is still being
    // opened.
    fake("openai", {{}, 60s, {done()}});
    fake("anthropic", {{}, {}, {text("Gata."), done()}});
    auto c = chain({"openai", "anthropic"});
    run(c);
    ASSERT_EQ(c->switches().size(), 1u);
    EXPECT_EQ(c->switches()[0].at - start, 8s);
}

TEST_F(FallbackStream, GapOfSixSecondsBetweenItemsSwitches) {
    // Text arrives at 1 s and then nothing more. The 6 s gap counts from that item, not from the
    // request, which puts the switch at 7 s.
    fake("openai", {{}, {}, {stall(1s), text("Salut. "), forever()}});
    fake("anthropic", {{}, {}, {text("Cu ce vă ajut?"), done()}});
    auto c = chain({"openai", "anthropic"});
    const Collected out = run(c);
    // The sentence already released stays, and the second provider's text follows it without a
    // repeat.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Salut. ", "Cu ce vă ajut?"}));
    ASSERT_EQ(c->switches().size(), 1u);
    EXPECT_EQ(c->switches()[0].at - start, 7s);
}

// The caller can rely on a closing Done even if the provider just stops. The held text "Gata" is
// released first, and the usage stays empty because no provider reported any.
TEST_F(FallbackStream, StreamEndingWithoutDoneStillEndsWithDone) {
    fake("openai", {{}, {}, {text("Gata")}});
    fake("anthropic", {});
    const Collected out = run(chain({"openai", "anthropic"}));
    ASSERT_EQ(out.items.size(), 2u);
    EXPECT_EQ(*out.items[1], LlmDelta(delta::Done{std::nullopt, FinishReason::stop}));
}

TEST_F(FallbackStream, DroppedConsumerEndsTheTaskWithoutWaitingForTheLimit) {
    // After its one sentence the provider goes silent for ever, so the reply cannot end by itself.
    fake("openai", {{}, {}, {text("Prima propoziție. "), forever()}});
    fake("anthropic", {});
    auto c = chain({"openai", "anthropic"});
    Collected out;
    asio::co_spawn(io, collect(c, request(), out, 1), asio::detached);
    // Polled by hand rather than through run(), which would advance the clock; here the time must
    // stand still.
    io.restart();
    io.poll();
    ASSERT_TRUE(out.ended);  // the caller took one piece and dropped the stream
    ASSERT_EQ(texts(out), (std::vector<std::string>{"Prima propoziție. "}));
    // Runs what the dropped stream left ready, so that the task can notice it and finish.
    io.restart();
    io.poll();
    // No time passed, yet the drive task is gone: it held the chain and the provider's client.
    EXPECT_EQ(c.use_count(), 1);
    EXPECT_TRUE(c->switches().empty());
    EXPECT_TRUE(fakes["anthropic"]->requests.empty());
}

// The result is a byte offset just behind the last boundary, or nothing if there is none. A
// boundary is a line break, or a sentence mark followed by a blank.
TEST(ReleasePoint, Boundaries) {
    EXPECT_EQ(release_point("Gata.\nApoi"), std::optional<std::size_t>(6));
    EXPECT_EQ(release_point("Costă 1.5 lei"), std::nullopt);
    // The last boundary wins: "Unu. " and "Doi. " take five bytes each, so both leave together at
    // 10.
    EXPECT_EQ(release_point("Unu. Doi. Trei"), std::optional<std::size_t>(10));
    // The line break is enough without a sentence mark. The offset is 6 because "â" takes two
    // bytes.
    EXPECT_EQ(release_point("rând\nnou"), std::optional<std::size_t>(6));
    EXPECT_EQ(release_point("Da.\r"), std::optional<std::size_t>(4));
    // The no-break space counts as a blank, and the offset covers its full encoding: 4 + 3 + 2 = 9
    // bytes.
    EXPECT_EQ(release_point("Stai…\u00a0Bine"), std::optional<std::size_t>(std::string("Stai…\u00a0").size()));
    EXPECT_EQ(release_point("Da.  "), std::optional<std::size_t>(4));  // only the first blank
    EXPECT_EQ(release_point(""), std::nullopt);
}

TEST(Within, LimitAndOverflow) {
    asio::io_context io;
    ManualClock clock(&io);
    // The outer optional tells whether the coroutine has finished at all, the inner one whether
    // the work beat its limit. A timeout is thus a set outer value holding an empty inner one.
    std::optional<std::optional<int>> fast, slow, unbounded;
    auto quick = []() -> asio::awaitable<int> { co_return 7; };
    auto late = [&clock]() -> asio::awaitable<int> {
        co_await clock.sleep_for(10s);
        co_return 8;
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Work that finishes without waiting delivers its result even under a limit of zero.
        fast = co_await within(std::optional<runtime::Clock::duration>(0s), quick(), clock);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        slow = co_await within(std::optional<runtime::Clock::duration>(4s), late(), clock);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // The longest duration must act as no limit. Added naively to the current time it could
        // overflow into the past and end the work at once.
        unbounded = co_await within(std::optional<runtime::Clock::duration>(runtime::Clock::duration::max()),
                                    late(), clock);
    }, asio::detached);
    // 20 s of manual time, enough for the 10 s of work that runs without an effective limit.
    for (int i = 0; i < 20; ++i) {
        io.restart();
        io.poll();
        clock.advance(1s);
    }
    io.restart();
    io.poll();
    EXPECT_EQ(fast, std::optional<std::optional<int>>(7));
    ASSERT_TRUE(slow.has_value());
    EXPECT_FALSE(slow->has_value());
    EXPECT_EQ(unbounded, std::optional<std::optional<int>>(8));
}

// The same reply on the multi-threaded runtime with the system clock: one failure, then many
// small pieces, consumed from another thread's coroutine.
TEST(FallbackStreamRuntime, FailOverOnWorkerThreads) {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
    rt.start();
    // Never advanced: neither script has a delay or a stall, so nothing waits on it.
    ManualClock unused;
    std::vector<Step> steps;
    // Together with Done this is more than the 64 items a scripted stream can buffer, so the
    // provider has to wait for its reader along the way.
    for (int i = 0; i < 200; ++i) steps.push_back(text("Propoziția " + std::to_string(i) + ". "));
    steps.push_back(done());
    auto first = std::make_shared<ScriptedLlm>("openai", Script{AppError::make(ErrorCode::network, "jos"), {}, {}}, unused);
    auto second = std::make_shared<ScriptedLlm>("anthropic", Script{{}, {}, steps}, unused);
    Chain<LlmProvider>::Options o;
    o.stage = PipelineStage::llm;
    o.primary = StageConfig{models::StageKind::cloud, "openai", "m1", std::nullopt};
    o.fallbacks.llm = StageConfig{models::StageKind::cloud, "anthropic", "m2", std::nullopt};
    o.build = [&](const StageConfig& c) -> Result<std::shared_ptr<LlmProvider>> {
        if (c.provider == "openai") return std::static_pointer_cast<LlmProvider>(first);
        return std::static_pointer_cast<LlmProvider>(second);
    };
    auto chain = *Chain<LlmProvider>::create(std::move(o));
    // Carries the count from the worker threads back to the test's own thread.
    std::promise<std::size_t> texts;
    // Kept in a named variable because the coroutine reaches its captures through the closure,
    // which must stay alive until the coroutine has finished.
    auto consume = [&]() -> asio::awaitable<void> {
        LlmRequest request;  // named: a brace list inside co_await miscompiles with g++ 12
        auto stream = co_await chat_stream(chain, std::move(request));
        std::size_t n = 0;
        if (stream) {
            while (auto item = co_await stream->next()) {
                // item is the optional from the stream, *item a delta or an error, and **item the
                // delta itself.
                if (*item && std::holds_alternative<delta::Text>(**item)) ++n;
            }
        }
        texts.set_value(n);
    };
    asio::co_spawn(rt.executor(), consume(), asio::detached);
    auto fut = texts.get_future();
    // A bounded wait, so a lost wake-up shows as a failed test and not as one that hangs.
    ASSERT_EQ(fut.wait_for(vortell::test::kEventually), std::future_status::ready);
    // Each sentence arrives as a text of its own, with none lost, merged or doubled across the
    // threads.
    EXPECT_EQ(fut.get(), 200u);
    EXPECT_EQ(chain->switches().size(), 1u);
    rt.stop();
    rt.join();
}

}  // namespace
}  // namespace vortell::providers
