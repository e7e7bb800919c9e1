// The SIP user agents' hand-over to the call engine: what a SIP call tells its session reaches the
// engine's inbox as the engine's own message, what the session asks of its transport reaches the
// SIP call, and an admitted call starts a real engine session with the call's numbers, or comes
// back with the engine's reason.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/engine_host.h"
#include "commands/commands_support.h"
#include "commands/sip_engine.h"
#include "db/agents.h"
#include "db/calls.h"
#include "engine/audio/resources.h"
#include "engine/audio/silero.h"
#include "engine/session/internal.h"
#include "engine/written_lines.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

using vortell::test::eventually;

namespace asio = boost::asio;
namespace ts = telephony::sip;
using commands::sip::EngineSession;
using commands::sip::EngineTransport;
using models::CallStatus;
using models::EndReasonKind;

// A SIP call as the session sees it, recording what it is asked.
class FakeSipCall final : public ts::CallControl {
public:
    void send_audio(std::span<const std::int16_t> samples) override { sent += samples.size(); }
    void clear() override { ++clears; }
    void ended(EndReasonKind kind, std::optional<std::string> detail) override {
        ended_kind = kind;
        ended_detail = std::move(detail);
    }
    bool can_transfer() const override { return transferable; }
    asio::awaitable<Result<void>> transfer(std::string target) override {
        targets.push_back(target);
        if (refuse) co_return fail(AppError::make(ErrorCode::provider, "486 Busy Here"));
        co_return Result<void>{};
    }

    std::size_t sent = 0;
    int clears = 0;
    std::optional<EndReasonKind> ended_kind;
    std::optional<std::string> ended_detail;
    bool transferable = true;
    bool refuse = false;
    std::vector<std::string> targets;
};

// An engine session handle over a bare inbox the test reads.
struct Inbox {
    asio::io_context io;
    std::optional<runtime::Receiver<engine::InboxItem>> rx;
    engine::SessionHandle handle;

    Inbox() {
        auto [tx, r] = runtime::channel<engine::InboxItem>(io.get_executor());
        rx.emplace(std::move(r));
        handle = engine::SessionHandle{"s", "abcd1234", std::nullopt, tx, std::make_shared<engine::LiveCell>(),
                                       models::CallSource::sip, std::make_shared<engine::FramePool>()};
    }
    engine::SessionControl next() {
        auto item = rx->try_receive();
        EXPECT_TRUE(item.has_value());
        if (!item) return engine::control::Drained{};
        return std::get<engine::SessionControl>(item->message);
    }
    bool empty() { return !rx->try_receive().has_value(); }
};

TEST(SipEngineSession, EveryMessageOfTheCallReachesTheInboxAsTheEnginesOwn) {
    Inbox inbox;
    EngineSession session(inbox.handle);
    const std::vector<std::int16_t> frame(320, 1200);
    auto sip_call = std::make_shared<FakeSipCall>();

    session.caller_audio(frame);
    session.digit('7');
    session.playback_done();
    session.caller_hung_up();
    session.stop(EndReasonKind::calls_off);
    session.failed(i18n::Phrase::verbatim("Internal error: the call couldn't be taken."));
    session.attach(sip_call);

    auto audio = inbox.next();
    ASSERT_TRUE(std::holds_alternative<engine::control::CallerAudio>(audio));
    EXPECT_EQ(std::get<engine::control::CallerAudio>(audio).samples, frame);
    auto digit = inbox.next();
    ASSERT_TRUE(std::holds_alternative<engine::control::Dtmf>(digit));
    EXPECT_EQ(std::get<engine::control::Dtmf>(digit).keys, "7");
    EXPECT_TRUE(std::holds_alternative<engine::control::Drained>(inbox.next()));
    EXPECT_TRUE(std::holds_alternative<engine::control::CallerHangup>(inbox.next()));
    auto stop = inbox.next();
    ASSERT_TRUE(std::holds_alternative<engine::control::Stop>(stop));
    EXPECT_EQ(std::get<engine::control::Stop>(stop).kind, EndReasonKind::calls_off);
    auto failed = inbox.next();
    ASSERT_TRUE(std::holds_alternative<engine::control::Failed>(failed));
    EXPECT_EQ(std::get<engine::control::Failed>(failed).error.str(), "Internal error: the call couldn't be taken.");
    auto attach = inbox.next();
    ASSERT_TRUE(std::holds_alternative<engine::control::Attach>(attach));

    // The attached transport is the SIP call.
    auto transport = std::get<engine::control::Attach>(attach).transport;
    ASSERT_TRUE(transport);
    transport->send_audio(frame);
    transport->clear();
    EXPECT_EQ(sip_call->sent, frame.size());
    EXPECT_EQ(sip_call->clears, 1);
    EXPECT_TRUE(inbox.empty());
}

TEST(SipEngineSession, MessagesAfterTheSessionEndedAreDropped) {
    Inbox inbox;
    EngineSession session(inbox.handle);
    inbox.rx.reset();  // the session task is gone
    const std::vector<std::int16_t> frame(320, 0);
    session.caller_audio(frame);
    session.digit('1');
    session.caller_hung_up();
    session.attach(std::make_shared<FakeSipCall>());
    SUCCEED();
}

TEST(SipEngineTransport, TheEndOfTheSessionTellsTheCallWhetherItWasATransfer) {
    struct Case {
        CallStatus status;
        EndReasonKind kind;
    };
    const Case cases[] = {
        {CallStatus::transferred, EndReasonKind::transferred},
        {CallStatus::resolved, EndReasonKind::agent_hangup},
        {CallStatus::hangup, EndReasonKind::caller_hangup},
        {CallStatus::error, EndReasonKind::error},
    };
    for (const auto& c : cases) {
        auto call = std::make_shared<FakeSipCall>();
        EngineTransport transport(call);
        transport.ended(c.status, c.status == CallStatus::error ? std::optional<std::string>("no audio") : std::nullopt);
        EXPECT_EQ(call->ended_kind, c.kind) << json::to_value(c.status).dump();
        EXPECT_EQ(call->ended_detail.has_value(), c.status == CallStatus::error);
    }
}

TEST(SipEngineTransport, TransferAnswersAreTheCallsOwn) {
    auto call = std::make_shared<FakeSipCall>();
    auto transport = std::make_shared<EngineTransport>(call);
    asio::io_context io;
    auto run = [&](std::string target) {
        auto done = asio::co_spawn(io, transport->transfer(std::move(target)), asio::use_future);
        io.restart();
        io.run();
        return done.get();
    };
    EXPECT_TRUE(transport->can_transfer());
    EXPECT_TRUE(run("+40711111111"));
    call->refuse = true;
    auto refused = run("+40722222222");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "486 Busy Here");
    EXPECT_EQ(call->targets, (std::vector<std::string>{"+40711111111", "+40722222222"}));
    call->transferable = false;
    EXPECT_FALSE(transport->can_transfer());
}

TEST(SipEngineSpec, AnAdmittedSipCallIsAnInboundPhoneCallWithSpeechBothWays) {
    ts::SessionRequest request;
    request.agent.id = "a1";
    request.agent.input.name = "Recepție";
    request.caller = "+40711111111";
    request.called = "+40212222222";
    request.trunk_label = "Birou";
    request.forwarded_from = "+40733333333";
    const engine::SessionSpec spec = commands::sip::session_spec(request);
    EXPECT_EQ(spec.agent_id, "a1");
    EXPECT_EQ(spec.agent.name, "Recepție");
    EXPECT_EQ(spec.from_number, "+40711111111");
    EXPECT_EQ(spec.to_number, "+40212222222");
    EXPECT_EQ(spec.trunk, "Birou");
    EXPECT_EQ(spec.forwarded_from, "+40733333333");
    EXPECT_EQ(spec.source, models::CallSource::sip);
    EXPECT_EQ(spec.direction, models::CallDirection::inbound);
    EXPECT_TRUE(spec.voice_in);
    EXPECT_TRUE(spec.voice_out);
    EXPECT_FALSE(spec.token);
    EXPECT_FALSE(spec.transport);
}

class SipEngineStart : public CoreFixture {
protected:
    Result<ts::StartedSession> start(const ts::StartSession& starter, ts::SessionRequest request) {
        auto done = asio::co_spawn(rt_->executor(), starter(std::move(request)), asio::use_future);
        return done.get();
    }
    ts::SessionRequest request() {
        ts::SessionRequest r;
        const json::Value blank = ok("agent_blank", {{"name", "Recepție"}});
        const json::Value agent = ok("agent_create", {{"input", blank}});
        const std::string id = agent.at("id").get<std::string>();
        auto stored = state_->db->with([&](db::Conn& c) { return db::agents::get(c, id); });
        EXPECT_TRUE(stored) << stored.error();
        if (stored) r.agent = *stored;
        // Every stage at one cloud provider, so that its key alone decides whether the call starts.
        r.agent.input.stt = models::StageConfig{models::StageKind::cloud, "openai", "gpt-transcribe", std::nullopt};
        r.agent.input.llm = models::StageConfig{models::StageKind::cloud, "openai", "gpt-6-luna", std::nullopt};
        r.agent.input.tts = models::StageConfig{models::StageKind::cloud, "openai", "gpt-4o-mini-tts", "alloy"};
        r.caller = "+40711111111";
        r.called = "+40212222222";
        r.trunk_label = "Birou";
        return r;
    }
    models::Call row(const std::string& id) {
        auto call = state_->db->with([&](db::Conn& c) { return db::calls::get(c, id); });
        EXPECT_TRUE(call) << call.error();
        return call ? *call : models::Call{};
    }
};

TEST_F(SipEngineStart, WithoutTheEngineTheCallIsRefusedWithAReason) {
    auto starter = commands::sip::engine_starter([] { return std::shared_ptr<engine::EngineCtx>(); });
    auto started = start(starter, request());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, ErrorCode::conflict);
    EXPECT_EQ(started.error().message, "The call engine isn't running.");
}

TEST_F(SipEngineStart, AStartedCallIsAnEngineSessionThatTheCallEnds) {
    auto engine = app::make_engine(state_, *rt_, nullptr);
    auto starter = commands::sip::engine_starter([engine] { return engine; });

    const ts::SessionRequest admitted = request();
    // No key for the agent's provider: the engine's reason comes back and nothing is left.
    auto refused = start(starter, admitted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::missing_key) << refused.error();
    EXPECT_EQ(engine->sessions->size(), 0u);

    ok("provider_set_key", {{"id", "openai"}, {"key", "sk-test-0000000000000000"}});
    auto started = start(starter, admitted);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->call_id.size(), 8u);
    auto live = engine->sessions->by_call(started->call_id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->source, models::CallSource::sip);
    const models::Call stored = row(started->call_id);
    EXPECT_EQ(stored.from_number, "+40711111111");
    EXPECT_EQ(stored.to_number, "+40212222222");
    EXPECT_EQ(stored.trunk, "Birou");
    EXPECT_EQ(stored.agent_id, admitted.agent.id);
    EXPECT_EQ(stored.source, models::CallSource::sip);
    EXPECT_EQ(stored.status, CallStatus::live);

    // The caller hangs up before the media is up: the session ends and finishes its row.
    started->session->caller_hung_up();
    // The row is finished before the session leaves the registry.
    ASSERT_TRUE(eventually([&] { return engine->sessions->size() == 0; }));
    EXPECT_EQ(row(started->call_id).status, CallStatus::hangup);
}

// A call's start (its row, the speech model's check, the hand-over of the desktop's notice) runs where a call's
// work runs, at the priority of the runtime's workers that run the sessions: never on the
// blocking pool, whose threads run below every ordinary program (on a busy computer the first
// call rang for 15 s while its start waited there for a CPU).
TEST_F(SipEngineStart, ACallStartsAtTheSessionsPriorityNotTheBlockingPools) {
    auto started_at = std::make_shared<std::atomic<int>>(-100);
    auto engine = app::make_engine(state_, *rt_, [started_at](auto, const std::string&, const std::string&) -> Result<bool> {
        errno = 0;
        started_at->store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))));
        return true;
    });
    auto starter = commands::sip::engine_starter([engine] { return engine; });
    ok("provider_set_key", {{"id", "openai"}, {"key", "sk-test-0000000000000000"}});
    // The runtime's own: a worker's priority, and the blocking pool's.
    auto nice_on = [](auto& context) {
        return asio::post(context, asio::use_future([] {
                   return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
               })).get();
    };
    const int worker = nice_on(rt_->context());
    const int blocking = nice_on(rt_->blocking_pool());
    ASSERT_GT(blocking, worker) << "the blocking pool was not lowered here";

    auto started = start(starter, request());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started_at->load(), worker) << "the blocking pool runs at " << blocking;
    started->session->caller_hung_up();
    ASSERT_TRUE(eventually([&] { return engine->sessions->size() == 0; }));
}

// A desktop whose notification server hangs (an answer over D-Bus takes its 25 s) holds no call's
// start: with new calls' notices on, every call starts while the first notice is still being
// shown, the next ones wait to be shown in turn, and past 16 waiting a notice is dropped.
TEST_F(SipEngineStart, ANotificationServerThatHangsHoldsNoCallsStart) {
    ok("settings_update", {{"patch", {{"notify_new_call", true}}}});
    // Whatever fails below, it is let go in the end.
    Held server;
    auto hung = server.waited();
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto shown = std::make_shared<std::atomic<int>>(0);
    app::DesktopHost desktop(state_, nullptr, rt_->blocking_pool().get_executor(),
                             [hung, asked, shown](const std::string&, const std::string&) -> Result<void> {
                                 asked->fetch_add(1);
                                 hung.wait();
                                 shown->fetch_add(1);
                                 return {};
                             });
    auto engine = app::make_engine(state_, *rt_, [&desktop](app::NotifyKind kind, const std::string& title,
                                                            const std::string& body) -> Result<bool> {
        return desktop.notify_later(kind, title, body);
    });
    auto starter = commands::sip::engine_starter([engine] { return engine; });
    ok("provider_set_key", {{"id", "openai"}, {"key", "sk-test-0000000000000000"}});

    constexpr int kCalls = 20;  // the one being shown, 16 waiting, 3 dropped
    const ts::SessionRequest admitted = request();
    for (int i = 0; i < kCalls; ++i) {
        auto done = asio::co_spawn(rt_->executor(), starter(admitted), asio::use_future);
        ASSERT_EQ(done.wait_for(vortell::test::kEventually), std::future_status::ready)
            << "call " << i << " waited for the desktop's notice";
        auto started = done.get();
        ASSERT_TRUE(started) << started.error();
        started->session->caller_hung_up();
        // The first notice is with the server before the next calls come.
        if (i == 0) {
            ASSERT_TRUE(eventually([&] { return asked->load() == 1; }));
        }
    }
    EXPECT_EQ(shown->load(), 0);
    server.release();
    ASSERT_TRUE(eventually([&] { return shown->load() == 17; })) << shown->load() << " shown";
    ASSERT_TRUE(eventually([&] { return engine->sessions->size() == 0; }));
}

// The speech model's load held on the prepare pool (both threads taken, as by long makings before
// it), with one set-up thread, so that a start holding that thread while it waits would hold the
// next caller's routing too (with a thread to spare it would go unseen): a call's start waits for
// the model holding no set-up thread, and for its bound at most, after which it starts with the
// energy detector; the chat test hears no caller and never waits for the model at all; a call
// still waiting when the model is loaded uses it, and so does every call after.
class SipEngineStartOneSetUpThread : public SipEngineStart {
protected:
    SipEngineStartOneSetUpThread() { setup_threads_ = 1; }
};

TEST_F(SipEngineStartOneSetUpThread, CallsWaitingForTheSpeechModelHoldNoSetUpThread) {
    const auto model = engine::audio::bundled_model();
    ASSERT_TRUE(model) << "silero_vad_v5.onnx is missing (scripts/bootstrap fetches it)";
    if (engine::audio::settled_silero_model(*model)) {
        GTEST_SKIP() << "the speech model is loaded already: its own CTest entry runs this alone";
    }
    ASSERT_EQ(rt_->call_setup_pool().threads(), 1u);
    log::TestCapture engine_lines("engine");
    // A call waits for the model far longer than this test runs; the second engine's calls 300 ms.
    auto waiting = app::make_engine(state_, *rt_, nullptr, std::chrono::hours(1));
    auto short_wait = app::make_engine(state_, *rt_, nullptr, std::chrono::milliseconds(300));
    app::make_engine(state_, *rt_, nullptr);  // the commands' own (the chat test's)
    ok("provider_set_key", {{"id", "openai"}, {"key", "sk-test-0000000000000000"}});
    // Whatever fails below, it is let go in the end.
    Held load;
    auto held = load.waited();
    for (unsigned i = 0; i < runtime::PreparePool::kThreads; ++i) asio::post(rt_->prepare_pool(), [held] { held.wait(); });

    // The chat test starts at once: its start never asks for the model (it would have waited
    // for its bound and said so).
    const ts::SessionRequest chat_agent = request();
    const auto chat = ok("test_chat_start", {{"request", {{"agent_id", chat_agent.agent.id}}}});
    ASSERT_TRUE(vortell::test::lines_written(engine_lines));
    EXPECT_EQ(engine_lines.count("modelul de vorbire nu s-a încărcat"), 0u) << "the chat test waited for the speech model";
    const std::size_t chats = state_->engine->sessions->size();
    ASSERT_EQ(chats, 1u);

    // A call that waits for the model: the next caller's routing, on the one set-up thread, runs
    // while it waits.
    auto strand = asio::make_strand(rt_->executor());
    auto waiting_starter = commands::sip::engine_starter([waiting] { return waiting; });
    auto first = asio::co_spawn(strand, waiting_starter(request()), asio::use_future);
    auto routing = [&]() -> asio::awaitable<std::size_t> {
        auto count = [&] { return waiting->sessions->size(); };
        auto counted = co_await runtime::spawn_blocking(rt_->call_setup_pool(), std::move(count));
        co_return counted ? *counted : 99;
    };
    auto routed = asio::co_spawn(strand, routing, asio::use_future);
    ASSERT_EQ(routed.wait_for(vortell::test::kEventually), std::future_status::ready);
    EXPECT_EQ(routed.get(), 0u) << "the next caller's routing waited for a call that waited for the speech model";
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // A call of the engine that waits 300 ms starts without the model, which is still being loaded.
    auto short_starter = commands::sip::engine_starter([short_wait] { return short_wait; });
    auto unmodelled = start(short_starter, request());
    ASSERT_TRUE(unmodelled) << unmodelled.error();
    ASSERT_TRUE(vortell::test::lines_written(engine_lines));
    EXPECT_EQ(engine_lines.count("modelul de vorbire nu s-a încărcat în 300 ms"), 1u);
    EXPECT_EQ(engine_lines.count("apel " + unmodelled->call_id + ": detectorul de vorbire Silero nu s-a încărcat "
                                 "(modelul nu s-a încărcat încă); se folosește detectorul pe energie"),
              1u);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Loaded: the call that waited starts with the model, and so does the next one.
    load.release();
    auto waited = first.get();
    ASSERT_TRUE(waited) << waited.error();
    auto next = start(short_starter, request());
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(engine::audio::settled_silero_model(*model));
    ASSERT_TRUE(vortell::test::lines_written(engine_lines));
    for (const auto& id : {waited->call_id, next->call_id}) {
        EXPECT_EQ(engine_lines.count("apel " + id + ": detectorul de vorbire"), 0u) << id << " without the model";
    }
    for (auto* s : {&*unmodelled, &*waited, &*next}) s->session->caller_hung_up();
    ASSERT_TRUE(ok("test_stop", {{"session_id", chat["session_id"]}}).is_null());
    ASSERT_TRUE(eventually([&] {
        return waiting->sessions->size() + short_wait->sessions->size() + state_->engine->sessions->size() == 0;
    }));
}

// A fault of the program once the call's row is written (here the desktop notification of the
// new call throws): the start fails as "internal", the row ends at once as an error in the
// interface language (not live until the next start), the window hears that the call ended, and
// nothing stays registered for the updater to wait on.
TEST_F(SipEngineStart, AFaultAfterTheRowIsWrittenEndsTheRowAsAnErrorAtOnce) {
    auto engine = app::make_engine(state_, *rt_, [](auto, const std::string&, const std::string&) -> Result<bool> {
        throw std::runtime_error("the desktop broke");
    });
    auto starter = commands::sip::engine_starter([engine] { return engine; });
    ok("provider_set_key", {{"id", "openai"}, {"key", "sk-test-0000000000000000"}});
    const std::string text = "Internal error: the call couldn't start.";

    auto refused = start(starter, request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::internal);
    EXPECT_EQ(refused.error().message, text);
    EXPECT_EQ(engine->sessions->size(), 0u);
    EXPECT_EQ(engine->sessions->pending(), 0u);

    const auto started = sink_->named("call:started");
    ASSERT_EQ(started.size(), 1u);
    const std::string id = started[0].payload.at("call").at("id").get<std::string>();
    const models::Call stored = row(id);
    EXPECT_EQ(stored.status, CallStatus::error);
    EXPECT_EQ(stored.error, text);
    ASSERT_TRUE(stored.end_reason);
    EXPECT_EQ(stored.end_reason->kind, EndReasonKind::error);
    EXPECT_TRUE(stored.ended_at);
    const auto ended = sink_->named("call:ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload.at("call_id"), id);
    EXPECT_EQ(ended[0].payload.at("status"), "error");
}

}  // namespace
}  // namespace vortell::commands::test
