// The call-long Soniox stream against a scripted service: turns and their texts, discards,
// keep-alives, the finish limit, reconnection in the middle of a turn, and the supervisor's
// back-off and stop rules. Time-based rules run on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "core/i18n.h"
#include "peers/ws_server.h"
#include "platform/runtime/runtime.h"
#include "providers/soniox_live.h"
#include "wait.h"

namespace vortell::providers {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpRequest;
using testing::WsFrame;
using testing::WsPeer;
using testing::WsServer;
namespace asio = boost::asio;

// A Soniox service whose connections record what they receive as it arrives. The default
// behaviour answers every finalisation with the number of audio bytes received since the
// previous one ("bytes=N") followed by "<fin>".
class FakeSoniox {
public:
    using Behaviour = std::function<void(FakeSoniox&, WsPeer&, int index)>;

    explicit FakeSoniox(Behaviour behaviour = {}, WsServer::Upgrade upgrade = {}, int models_status = 200)
        : behaviour_(std::move(behaviour)),
          server_([this](WsPeer& p) { serve(p); }, std::move(upgrade), [models_status](const HttpRequest&) {
              return HttpAnswer{models_status, models_status == 200 ? R"({"models":[]})" : R"({"message":"Invalid API key"})"};
          }) {}

    std::string base() const { return server_.http_base(); }
    WsServer& server() { return server_; }

    // Receives one frame of connection `index`, records it; none when the client went away.
    std::optional<WsFrame> take(WsPeer& p, int index, std::chrono::milliseconds limit = vortell::test::kEventually) {
        auto f = p.recv(limit);
        if (f) {
            std::lock_guard lock(mu_);
            frames_[index].push_back(*f);
        }
        return f;
    }

    // The answering loop of one connection.
    void answer(WsPeer& p, int index) {
        std::size_t bytes = 0;
        while (auto f = take(p, index)) {
            if (f->binary()) bytes += f->data.size();
            if (f->close()) return;
            if (f->text() && f->data == R"({"type":"finalize"})") {
                p.send_text(R"({"tokens":[{"text":"bytes=)" + std::to_string(bytes) +
                            R"(","is_final":true},{"text":"<fin>","is_final":true}]})");
                bytes = 0;
            }
        }
    }

    std::vector<WsFrame> frames(int index) {
        std::lock_guard lock(mu_);
        return frames_[index];
    }
    std::size_t count(int index, const std::function<bool(const WsFrame&)>& which) {
        std::lock_guard lock(mu_);
        return std::count_if(frames_[index].begin(), frames_[index].end(), which);
    }
    // Polls `cond` (which may look at the frames) until it holds.
    bool wait(const std::function<bool()>& cond) { return vortell::test::eventually(cond); }
    bool wait_frames(int index, std::size_t n) {
        return wait([&] { return frames(index).size() >= n; });
    }

private:
    void serve(WsPeer& p) {
        int index;
        {
            std::lock_guard lock(mu_);
            index = next_++;
        }
        if (behaviour_) behaviour_(*this, p, index);
        else answer(p, index);
    }

    Behaviour behaviour_;
    std::mutex mu_;
    std::map<int, std::vector<WsFrame>> frames_;  // GUARDED_BY(mu_)
    int next_ = 0;                                 // GUARDED_BY(mu_)
    WsServer server_;
};

bool is_keepalive(const WsFrame& f) { return f.text() && f.data == R"({"type":"keepalive"})"; }
bool is_binary(const WsFrame& f) { return f.binary(); }

using vortell::test::eventually;
using vortell::test::kEventually;

std::vector<std::int16_t> samples(std::size_t n) { return std::vector<std::int16_t>(n, 100); }

struct Live : ::testing::Test {
    runtime::ManualClock manual;  // outlives the runtime and every stream on it
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    std::optional<http::Client> client;
    std::vector<std::weak_ptr<const void>> streams;

    Live() {
        i18n::set_app_lang(i18n::UiLanguage::en);
        rt.start();
        client = http::client(rt.executor());
    }
    ~Live() override {
        // Every stream's supervisor ends once its handle is gone; wait for that before the clock,
        // the client and the runtime go.
        EXPECT_TRUE(eventually([&] {
            return std::all_of(streams.begin(), streams.end(), [](auto& w) { return w.expired(); });
        })) << "a supervisor outlived its handle";
        client.reset();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    std::shared_ptr<soniox::SonioxLive> open(const std::string& base, bool manual_clock, std::uint32_t rate = 16000) {
        soniox::SonioxOptions o;
        o.test_base_url = base;
        if (manual_clock) o.clock = &manual;
        soniox::Soniox s("sx-key", *client, o);
        auto live = soniox::open_live(s, SttOptions{}, rate);
        streams.push_back(live->test_state());
        return live;
    }

    std::future<Result<Transcript>> finish(const std::shared_ptr<soniox::SonioxLive>& live) {
        auto promise = std::make_shared<std::promise<Result<Transcript>>>();
        auto future = promise->get_future();
        asio::co_spawn(rt.executor(), live->finish(), [promise](std::exception_ptr, Result<Transcript> r) {
            promise->set_value(std::move(r));
        });
        return future;
    }
    Result<Transcript> finish_now(const std::shared_ptr<soniox::SonioxLive>& live) {
        auto f = finish(live);
        if (f.wait_for(kEventually) != std::future_status::ready) return fail(ErrorCode::internal, "finish never ended");
        return f.get();
    }
    // Advances the manual clock by `d` once the timer under test is set: the earliest of the
    // timers on the clock falls due at `due`. (Counting timers is not enough where a coroutine
    // renews its timer: between the old one and the new one the count says nothing of which.)
    void advance(std::chrono::milliseconds d, runtime::Clock::time_point due) {
        ASSERT_TRUE(eventually([&] { return manual.next_deadline() == due; }))
            << "nothing falls due at +" << std::chrono::duration_cast<std::chrono::milliseconds>(due.time_since_epoch()).count()
            << " ms";
        manual.advance(d);
    }
};

TEST_F(Live, TurnsGetTheirOwnTextsInOrderAndDiscardsNeverLeak) {
    FakeSoniox fake;
    auto live = open(fake.base(), false);
    ASSERT_TRUE(eventually([&] { return live->connection() == 1; }));
    ASSERT_TRUE(fake.wait_frames(0, 2));
    const auto first = fake.frames(0);
    EXPECT_TRUE(first[0].text());
    EXPECT_EQ(json::Value::parse(first[0].data)["sample_rate"], 16000);
    EXPECT_EQ(first[1].data, std::string(3200, '\0'));  // 100 ms of silence opens the stream

    auto none = finish_now(live);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::provider);
    EXPECT_EQ(none.error().message, "No turn was sent to the Soniox stream.");

    // Two turns finished one right after the other.
    live->audio(samples(1600));
    live->audio(samples(1600));
    auto f1 = finish(live);
    live->audio(samples(800));
    auto f2 = finish(live);
    auto t1 = f1.get(), t2 = f2.get();
    ASSERT_TRUE(t1) << t1.error().message;
    ASSERT_TRUE(t2) << t2.error().message;
    EXPECT_EQ(t1->text, "bytes=9600");  // with the opening silence
    EXPECT_EQ(t1->audio_ms, 200u);
    EXPECT_EQ(t2->text, "bytes=1600");
    EXPECT_EQ(t2->audio_ms, 50u);

    // A discarded turn is finalised too; its text goes nowhere.
    live->audio(samples(800));
    live->discard();
    live->audio(samples(400));
    auto t3 = finish_now(live);
    ASSERT_TRUE(t3) << t3.error().message;
    EXPECT_EQ(t3->text, "bytes=800");
    auto again = finish_now(live);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "No turn was sent to the Soniox stream.");

    // One binary frame per slice, in order.
    EXPECT_EQ(fake.count(0, is_binary), 6u);
    live.reset();  // closing the handle ends the stream with the empty frame and a close
    ASSERT_TRUE(fake.wait([&] {
        auto f = fake.frames(0);
        return !f.empty() && f.back().close();
    }));
    auto last = fake.frames(0);
    EXPECT_EQ(last[last.size() - 2].data, "");
    EXPECT_EQ(last.back().close_code, 1000);
}

TEST_F(Live, KeepAlivesAfterFiveSecondsWithoutAFrame) {
    FakeSoniox fake;
    const auto t0 = manual.now();
    auto live = open(fake.base(), true);
    ASSERT_TRUE(fake.wait_frames(0, 2));
    advance(4999ms, t0 + 5s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake.count(0, is_keepalive), 0u);
    advance(1ms, t0 + 5s);
    ASSERT_TRUE(fake.wait([&] { return fake.frames(0).size() >= 3; }));
    EXPECT_EQ(fake.count(0, is_keepalive), 1u);
    advance(5s, t0 + 10s);
    ASSERT_TRUE(fake.wait_frames(0, 4));
    EXPECT_EQ(fake.count(0, is_keepalive), 2u);
    // Audio restarts the period: once its frame is out, the next keep-alive is due 5 s after it.
    advance(3s, t0 + 15s);
    live->audio(samples(160));
    ASSERT_TRUE(fake.wait_frames(0, 5));
    advance(4s, t0 + 18s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake.count(0, is_keepalive), 2u);
    advance(1s, t0 + 18s);
    ASSERT_TRUE(fake.wait_frames(0, 6));
    EXPECT_EQ(fake.count(0, is_keepalive), 3u);
}

TEST_F(Live, AFinishWithoutTextTimesOutAndTheConnectionIsReplaced) {
    FakeSoniox fake([](FakeSoniox& f, WsPeer& p, int index) {
        if (index > 0) return f.answer(p, index);
        // The first connection never finalises; after the client gave up on it, a late "<fin>".
        while (auto frame = f.take(p, index)) {
            if (frame->text() && frame->data.empty()) {
                p.send_text(R"({"tokens":[{"text":"late","is_final":true},{"text":"<fin>","is_final":true}]})");
            }
            if (frame->close()) return;
        }
    });
    const auto t0 = manual.now();
    auto live = open(fake.base(), true);
    ASSERT_TRUE(eventually([&] { return live->connection() == 1; }));
    live->audio(samples(320));
    auto pending = finish(live);
    advance(1500ms, t0 + 1500ms);  // the finish's limit, before the keep-alive's
    ASSERT_EQ(pending.wait_for(kEventually), std::future_status::ready);
    auto timed_out = pending.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code, ErrorCode::timeout);
    EXPECT_EQ(timed_out.error().message, "Soniox didn't finish the turn in time.");

    // The first connection was dropped: the supervisor reopens after 250 ms.
    ASSERT_TRUE(fake.wait([&] {
        auto f = fake.frames(0);
        return !f.empty() && f.back().close();
    }));
    // It ended without a word: the key is checked, then the back-off.
    ASSERT_TRUE(eventually([&] { return fake.server().requests().size() == 1; }));
    advance(250ms, t0 + 1750ms);
    ASSERT_TRUE(eventually([&] { return live->connection() == 2; }));
    live->audio(samples(160));
    auto next = finish(live);
    ASSERT_EQ(next.wait_for(kEventually), std::future_status::ready);
    auto t = next.get();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->text, "bytes=3520");  // its own text: the silence and its audio, never "late"
}

// The system clock, except that the first reading of the time on a thread other than the test's
// stops that thread until the test has done its part: a supervisor stopped right after it opened
// a connection, which is where a caller's audio may come in first.
class StoppingClock final : public runtime::Clock {
public:
    time_point now() const override {
        if (std::this_thread::get_id() != test_thread_ && !stopped_.exchange(true)) {
            reached_.set_value();
            go_.get_future().wait();
        }
        return runtime::system_clock().now();
    }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        return runtime::system_clock().sleep_until(deadline);
    }
    std::unique_ptr<Alarm> alarm_at(time_point deadline, asio::any_io_executor ex, std::function<void()> ring) override {
        return runtime::system_clock().alarm_at(deadline, std::move(ex), std::move(ring));
    }
    bool uses_steady_timers() const override { return true; }

    bool reached(std::chrono::milliseconds limit) { return reached_future_.wait_for(limit) == std::future_status::ready; }
    void go() {
        if (!gone_.exchange(true)) go_.set_value();
    }

private:
    const std::thread::id test_thread_ = std::this_thread::get_id();
    mutable std::atomic<bool> stopped_{false};
    mutable std::promise<void> reached_;
    std::future<void> reached_future_ = reached_.get_future();
    mutable std::promise<void> go_;
    std::atomic<bool> gone_{false};
};

// However a test ends, its supervisors are let go and gone before the clock.
struct LiveStopped : Live {
    StoppingClock clock;
    ~LiveStopped() override {
        clock.go();
        EXPECT_TRUE(eventually([&] {
            return std::all_of(streams.begin(), streams.end(), [](auto& w) { return w.expired(); });
        }));
    }
};

TEST_F(LiveStopped, AudioQueuedTheMomentAConnectionOpensFollowsItsStartMessage) {
    FakeSoniox fake;
    soniox::SonioxOptions o;
    o.test_base_url = fake.base();
    o.clock = &clock;
    soniox::Soniox s("sx-key", *client, o);
    auto live = soniox::open_live(s, SttOptions{}, 16000);
    streams.push_back(live->test_state());
    // The supervisor opened the connection and stands still: a turn starts and ends at once.
    ASSERT_TRUE(clock.reached(kEventually));
    ASSERT_EQ(live->connection(), 1u);
    live->audio(samples(160));
    auto pending = finish(live);
    clock.go();
    ASSERT_EQ(pending.wait_for(kEventually), std::future_status::ready);
    auto t = pending.get();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->text, "bytes=3520");
    std::vector<std::string> seen;
    for (const WsFrame& f : fake.frames(0)) {
        if (f.binary()) seen.push_back("binary " + std::to_string(f.data.size()));
        else if (f.text() && f.data.find(R"("sample_rate")") != std::string::npos) seen.push_back("start");
        else seen.push_back(f.data);
    }
    seen.resize(4);
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "binary 3200", "binary 320", R"({"type":"finalize"})"}));
}

TEST_F(Live, ATurnSplitByAReconnectionIsNotStreamedButTheNextOneIs) {
    FakeSoniox fake([](FakeSoniox& f, WsPeer& p, int index) {
        if (index > 0) return f.answer(p, index);
        f.take(p, index);  // start
        f.take(p, index);  // silence
        f.take(p, index);  // the first audio of the turn
        p.drop();
    });
    auto live = open(fake.base(), false);
    ASSERT_TRUE(eventually([&] { return live->connection() == 1; }));
    live->audio(samples(160));
    ASSERT_TRUE(eventually([&] { return live->connection() == 2; }));  // reopened after 250 ms
    live->audio(samples(160));  // the turn began on the first connection
    EXPECT_EQ(live->turn(), soniox::TurnState::partial);
    auto split = finish_now(live);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().code, ErrorCode::network);
    EXPECT_EQ(split.error().message, "The streaming connection to Soniox wasn't available for the whole turn.");
    EXPECT_EQ(fake.count(1, [](const WsFrame& f) { return f.text() && f.data == R"({"type":"finalize"})"; }), 0u);

    live->audio(samples(160));
    auto whole = finish_now(live);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->text, "bytes=3520");
}

// A service that stops reading: the turn's audio (or its finalisation) can no longer be queued.
// The connection is given up at once, so the words it holds cannot answer a later turn; the turn
// is left to the caller, and the next turn on the new connection gets its own text only.
TEST_F(Live, APeerThatStopsReadingCostsItsConnectionNotTheNextTurnsText) {
    std::promise<void> test_done;
    std::shared_future<void> done = test_done.get_future().share();
    FakeSoniox fake([done](FakeSoniox& f, WsPeer& p, int index) {
        if (index > 0) return f.answer(p, index);
        f.take(p, index);  // start
        f.take(p, index);  // silence
        done.wait_for(kEventually);  // reads nothing more
    });
    auto live = open(fake.base(), false);
    ASSERT_TRUE(eventually([&] { return live->connection() == 1; }));
    ASSERT_TRUE(fake.wait_frames(0, 2));
    // Half a second of audio per slice until the socket and the send queue are full.
    const auto slice = samples(8000);
    int slices = 0;
    while (live->connection() == 1 && slices < 4000) {
        live->audio(slice);
        ++slices;
    }
    EXPECT_NE(live->connection(), 1u) << "given up after " << slices << " slices";
    auto lost = finish_now(live);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, ErrorCode::network);
    EXPECT_EQ(lost.error().message, "The streaming connection to Soniox wasn't available for the whole turn.");

    ASSERT_TRUE(eventually([&] { return live->connection() == 2; }));
    live->audio(samples(1600));
    auto next = finish_now(live);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->text, "bytes=6400");  // the new connection's silence and this turn, nothing older
    test_done.set_value();
}

// A caller at another rate is converted by one resampler for the whole turn: the stream gets
// the same audio however the turn was cut into slices.
TEST_F(Live, ATurnIsResampledAsOneStreamWhateverItsSlices) {
    FakeSoniox fake;
    auto live = open(fake.base(), false, 22050);
    ASSERT_TRUE(eventually([&] { return live->connection() == 1; }));
    ASSERT_TRUE(fake.wait_frames(0, 2));  // the start and the opening silence, not part of a turn
    std::vector<std::int16_t> tone(22050 / 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(9000 * std::sin(0.07 * static_cast<double>(i)));
    auto turn_bytes = [&](const std::vector<std::size_t>& cuts) {
        const std::size_t before = fake.frames(0).size();
        std::size_t at = 0;
        for (std::size_t n : cuts) {
            live->audio(std::span(tone).subspan(at, n));
            at += n;
        }
        live->audio(std::span(tone).subspan(at));
        auto t = finish_now(live);
        EXPECT_TRUE(t) << t.error().message;
        std::string bytes;
        const auto frames = fake.frames(0);
        for (std::size_t i = before; i < frames.size(); ++i) {
            if (frames[i].binary()) bytes += frames[i].data;
        }
        return bytes;
    };
    const std::string whole = turn_bytes({});
    const std::string cut = turn_bytes({441, 7, 1000, 3333, 20});
    EXPECT_EQ(whole.size(), cut.size());
    EXPECT_EQ(whole, cut);
    EXPECT_NEAR(static_cast<double>(whole.size()) / 2, 8000.0, 30.0) << "half a second at 16 kHz";
}

TEST_F(Live, AudioBeforeTheFirstConnectionLeavesThatTurnToTheCaller) {
    // The handshake is answered once the turn is over.
    std::promise<void> turn_over;
    std::shared_future<void> answer = turn_over.get_future().share();
    FakeSoniox fake({}, [answer](const HttpRequest&) {
        answer.wait_for(kEventually);
        return std::optional<HttpAnswer>();
    });
    auto live = open(fake.base(), false);
    live->audio(samples(160));
    EXPECT_EQ(live->turn(), soniox::TurnState::partial);
    auto t = finish_now(live);
    turn_over.set_value();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "The streaming connection to Soniox wasn't available for the whole turn.");
    ASSERT_TRUE(eventually([&] { return live->connection() == 1; }));
    ASSERT_TRUE(fake.wait_frames(0, 2));
    EXPECT_EQ(fake.count(0, is_binary), 1u);  // only the opening silence went out
}

TEST_F(Live, RefusedHandshakesStopOrBackOff) {
    {
        FakeSoniox refusing({}, [](const HttpRequest&) {
            return std::optional<HttpAnswer>(HttpAnswer{401, R"({"message":"Invalid API key"})"});
        });
        auto live = open(refusing.base(), true);
        ASSERT_TRUE(eventually([&] { return live->last_error().has_value(); }));
        live->audio(samples(160));
        auto t = finish_now(live);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().code, ErrorCode::network);
        EXPECT_EQ(t.error().message, "The Soniox stream is stopped: " + live->last_error()->str());
        EXPECT_NE(live->last_error()->str().find("(401)"), std::string::npos) << *live->last_error();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(refusing.server().upgrades().size(), 1u);
        EXPECT_EQ(manual.pending(), 0u);  // no retry is planned
    }
    {
        FakeSoniox busy({}, [](const HttpRequest&) { return std::optional<HttpAnswer>(HttpAnswer{503, "{}"}); });
        auto live = open(busy.base(), true);
        std::size_t attempts = 1;
        ASSERT_TRUE(eventually([&] { return busy.server().upgrades().size() == attempts; }));
        for (long wait : {250, 500, 1000, 2000, 4000, 8000, 8000}) {
            advance(std::chrono::milliseconds(wait - 1), manual.now() + std::chrono::milliseconds(wait));
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(busy.server().upgrades().size(), attempts) << "retried before " << wait << " ms";
            manual.advance(1ms);
            ++attempts;
            ASSERT_TRUE(eventually([&] { return busy.server().upgrades().size() == attempts; })) << wait;
        }
        EXPECT_FALSE(live->last_error());
        // Dropping the handle while the supervisor sleeps ends it without another attempt.
        ASSERT_TRUE(eventually([&] { return manual.pending() > 0; }));
        live.reset();
        ASSERT_TRUE(eventually([&] { return manual.pending() == 0; }));
        manual.advance(10s);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(busy.server().upgrades().size(), attempts);
    }
}

TEST_F(Live, ErrorCodesAndSilentClosesDecideBetweenReconnectingAndStopping) {
    // 408 reopens the stream; 401 stops it with "error 401".
    FakeSoniox coded([](FakeSoniox& f, WsPeer& p, int index) {
        f.take(p, index);
        f.take(p, index);
        p.send_text(index == 0 ? R"({"error_code":408,"error_message":"timeout"})"
                               : R"({"error_code":401,"error_message":"bad key"})");
        p.close(1000);
    });
    auto live = open(coded.base(), true);
    ASSERT_TRUE(coded.wait_frames(0, 2));
    ASSERT_TRUE(eventually([&] { return coded.server().upgrades().size() == 1 && live->connection() == 0; }));
    advance(250ms, manual.now() + 250ms);  // the back-off after the 408
    ASSERT_TRUE(eventually([&] { return live->last_error().has_value(); }));
    EXPECT_EQ(live->last_error()->str(), "error 401");
    EXPECT_EQ(coded.server().upgrades().size(), 2u);

    // A connection closed without a word while the key check answers 401: stopped with its message.
    FakeSoniox silent(
        [](FakeSoniox& f, WsPeer& p, int index) {
            f.take(p, index);
            f.take(p, index);
            p.close(1000);
        },
        {}, 401);
    auto quiet = open(silent.base(), true);
    ASSERT_TRUE(eventually([&] { return quiet->last_error().has_value(); }));
    EXPECT_NE(quiet->last_error()->str().find("(401)"), std::string::npos) << *quiet->last_error();
    ASSERT_EQ(silent.server().requests().size(), 1u);
    EXPECT_EQ(silent.server().requests()[0].target, "/v1/models");
    EXPECT_EQ(silent.server().upgrades().size(), 1u);
}

TEST(SonioxLiveRates, StreamRateFollowsTheCaller) {
    EXPECT_EQ(soniox::stream_rate(16000), 16000u);
    EXPECT_EQ(soniox::stream_rate(8000), 8000u);
    EXPECT_EQ(soniox::stream_rate(44100), 16000u);
    EXPECT_EQ(soniox::stream_rate(24000), 16000u);
}

}  // namespace
}  // namespace vortell::providers
