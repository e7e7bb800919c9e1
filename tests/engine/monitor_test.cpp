#include "engine/live/monitor.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/ticking_support.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "wait.h"

namespace vortell::engine::monitor {
namespace {

using namespace std::chrono_literals;

class Hub : public ::testing::Test {
protected:
    boost::asio::io_context io;
    runtime::ManualClock clock{&io};
    std::shared_ptr<MonitorHub> hub = MonitorHub::create(io.get_executor(), &clock);

    // The frames a subscription holds after the channel's next drain (20 ms on).
    std::vector<Frame> drain(Subscription& sub) {
        // A drainer spawned since the last pass starts here, so the step below reaches its timer.
        clock.advance(0ms);
        clock.advance(kDrainPeriod);
        std::vector<Frame> out;
        for (auto got = sub.try_next(); got; got = sub.try_next()) out.push_back(std::move(*got));
        return out;
    }
};

std::pair<std::int16_t, std::int16_t> pair_at(const Frame& f, std::size_t i) {
    const auto* b = reinterpret_cast<const unsigned char*>(f.audio->data()) + i * 4;
    return {static_cast<std::int16_t>(b[0] | (b[1] << 8)), static_cast<std::int16_t>(b[2] | (b[3] << 8))};
}

TEST_F(Hub, TokensWorkOnceForLiveTapsOnlyAndExpire) {
    EXPECT_EQ(hub->issue_token("CALL1"), std::nullopt);  // no tap: a test or an ended call
    auto tap = hub->tap("CALL1");
    auto token = hub->issue_token("CALL1");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 40u);
    EXPECT_NE(hub->subscribe(*token), nullptr);
    EXPECT_EQ(hub->subscribe(*token), nullptr);  // used up

    auto old = hub->issue_token("CALL1");
    clock.advance(30s);
    EXPECT_EQ(hub->subscribe(*old), nullptr);  // 30 s old; the refusal also spends it
    auto stale = hub->issue_token("CALL1");
    clock.advance(30s);
    (void)hub->issue_token("CALL1");  // purges the stale one
    EXPECT_EQ(hub->tokens(), 1u);

    auto pending = hub->issue_token("CALL1");
    tap.reset();  // the call's tokens go with its tap
    EXPECT_EQ(hub->tokens(), 0u);
    EXPECT_EQ(hub->subscribe(*pending), nullptr);
    EXPECT_EQ(hub->channels(), 0u);
}

TEST_F(Hub, FramesPairCallerAndHeardAgentAudio) {
    auto tap = hub->tap("C");
    auto sub = hub->subscribe(*hub->issue_token("C"));
    ASSERT_TRUE(tap->listening());
    const std::int16_t agent[] = {7, -8};
    tap->agent_heard(agent);
    const std::int16_t caller[] = {1, -2, 3};
    tap->emit(caller, 3);
    tap->emit({}, 1);  // no caller frame and an empty agent queue: silence on both sides
    EXPECT_EQ(sub->try_next().error().code, runtime::Errc::empty) << "built off the session's path, later";
    auto frames = drain(*sub);
    ASSERT_EQ(frames.size(), 1u);  // one drain's pairs, up to 20 ms per frame
    ASSERT_EQ(frames[0].audio->size(), 16u);
    EXPECT_EQ(pair_at(frames[0], 0), (std::pair<std::int16_t, std::int16_t>{1, 7}));
    EXPECT_EQ(pair_at(frames[0], 1), (std::pair<std::int16_t, std::int16_t>{-2, -8}));
    EXPECT_EQ(pair_at(frames[0], 2), (std::pair<std::int16_t, std::int16_t>{3, 0}));
    EXPECT_EQ(pair_at(frames[0], 3), (std::pair<std::int16_t, std::int16_t>{0, 0}));
    EXPECT_EQ(tap->agent_queued(), 0u);
    // A second of pairs between two drains goes out as 20 ms frames.
    const std::vector<std::int16_t> second(16000, 5);
    tap->emit(second, second.size());
    frames = drain(*sub);
    ASSERT_EQ(frames.size(), 50u);
    EXPECT_EQ(frames[0].audio->size(), kFramePairs * 4);
}

TEST_F(Hub, ASlowListenerLosesFramesAloneAndTheLastOneLeavingStopsTheWork) {
    auto tap = hub->tap("C");
    auto slow = hub->subscribe(*hub->issue_token("C"));
    auto fast = hub->subscribe(*hub->issue_token("C"));
    const std::vector<std::int16_t> s(kFramePairs, 1);
    std::size_t fast_got = 0;
    for (int i = 0; i < 150; ++i) {
        tap->emit(s, s.size());
        fast_got += drain(*fast).size();
    }
    EXPECT_EQ(fast_got, 150u);
    EXPECT_EQ(drain(*slow).size(), kListenerQueue);

    fast.reset();
    EXPECT_TRUE(tap->listening());
    slow.reset();
    EXPECT_FALSE(tap->listening());
    clock.advance(kDrainPeriod);
    EXPECT_EQ(clock.pending(), 0u) << "the drainer stops with the last listener";
}

TEST_F(Hub, TheEndReachesListenersOnceAndADroppedTapSaysHangup) {
    auto tap = hub->tap("C");
    auto sub = hub->subscribe(*hub->issue_token("C"));
    tap->ended(models::CallStatus::resolved);
    tap->ended(models::CallStatus::error);
    tap.reset();
    auto frames = drain(*sub);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, Frame::Kind::ended);
    EXPECT_EQ(frames[0].status, models::CallStatus::resolved);

    auto other = hub->tap("D");
    auto listener = hub->subscribe(*hub->issue_token("D"));
    other.reset();  // a session that went away without finalisation
    frames = drain(*listener);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].status, models::CallStatus::hangup);
}

// The end comes after the audio already on its way; from then on the call takes no listener
// (one that got in would never hear the end).
TEST_F(Hub, TheEndFollowsTheLastAudioAndAnEndedCallRefusesListeners) {
    auto tap = hub->tap("C");
    auto sub = hub->subscribe(*hub->issue_token("C"));
    auto late = hub->issue_token("C");
    const std::vector<std::int16_t> frame(kFramePairs, 3);
    tap->emit(frame, frame.size());
    tap->ended(models::CallStatus::resolved);
    EXPECT_EQ(hub->subscribe(*late), nullptr);
    auto frames = drain(*sub);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, Frame::Kind::audio);
    EXPECT_EQ(frames[1].kind, Frame::Kind::ended);
    EXPECT_EQ(sub->try_next().error().code, runtime::Errc::closed);
}

TEST_F(Hub, ANewTapOfTheSameCallKeepsItsChannel) {
    auto first = hub->tap("C");
    auto second = hub->tap("C");
    first.reset();  // must not remove the newer channel
    EXPECT_EQ(hub->channels(), 1u);
    EXPECT_TRUE(hub->issue_token("C"));
}

// Listeners come and go while the frame clock ticks as fast as it can, as on a busy machine where
// the clock's thread runs between any two steps of a listener's arrival. An arrival starts the
// channel's drainer, whose task may take its first drain at once on the arriving thread (the
// clock has already nudged it): the arrival must not hold the channel then, or the drain waits
// for it on that very thread for ever, and with it the call's end.
TEST(MonitorDrainer, AListenerArrivingAsTheClockTicksNeverWaitsForItsOwnDrain) {
    // Two runtime threads (stopped and joined last, with what still waits on them), and the clock
    // ticked on a thread of its own for as long as the test runs.
    test::TwoThreadRuntime rt;
    auto frames = FrameClock::manual();
    test::Ticker ticker{frames};
    auto hub = MonitorHub::create(rt.io.get_executor(), nullptr, frames);
    auto tap = hub->tap("C");
    for (int i = 0; i < 2000; ++i) {
        std::promise<std::unique_ptr<Subscription>> arrived;
        auto sub = arrived.get_future();
        boost::asio::post(rt.io, [&] { arrived.set_value(hub->subscribe(*hub->issue_token("C"))); });
        if (sub.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // The runtime's thread waits for itself: nothing can be joined any more.
            std::fprintf(stderr, "the listener's arrival %d never returned: its drain waits for it\n", i);
            std::_Exit(1);
        }
        ASSERT_NE(sub.get(), nullptr);  // and gone at once: the next arrival may start a drainer anew
    }
}

// A drain held up past the clock's bound (here inside letting go of a listener whose page went,
// as a starved machine may hold any drain) costs the drainer its lane's job; once that drain
// returns, the call's other listener still hears what follows and the call's end.
TEST(MonitorDrainer, ADrainerTheClockDroppedGoesOnOnceItsDrainReturns) {
    test::TwoThreadRuntime rt;
    auto frames = FrameClock::manual();
    test::Ticker ticker{frames};
    auto channel = std::make_shared<Channel>("C", rt.io.get_executor(), runtime::system_clock(), frames);

    // The first listener's count goes with its entry, inside a drain; letting go of it waits for `release`.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto [gone_tx, gone_rx] = runtime::channel<Frame>(rt.io.get_executor(), runtime::system_clock());
    std::shared_ptr<std::atomic<std::size_t>> held(new std::atomic<std::size_t>{0}, [released](auto* p) {
        released.wait();
        delete p;
    });
    ASSERT_TRUE(channel->add(1, std::move(gone_tx), std::move(held)));
    auto [tx, rx] = runtime::channel<Frame>(rt.io.get_executor(), runtime::system_clock());
    ASSERT_TRUE(channel->add(2, std::move(tx), std::make_shared<std::atomic<std::size_t>>(0)));

    const auto push = [&](std::int16_t v) {
        ASSERT_TRUE(channel->ring()->try_push_with(160, [v](std::span<std::uint32_t> out) {
            for (auto& p : out) p = static_cast<std::uint16_t>(v);
        }));
    };
    { auto closing = std::move(gone_rx); }  // the first listener's page goes
    push(1);  // its next drain lets go of it, and waits
    ASSERT_TRUE(vortell::test::eventually([&] { return frames->faults() == 1; }, 10s)) << "never judged stuck";
    release.set_value();

    push(2);
    bool heard = false;
    ASSERT_TRUE(vortell::test::eventually([&] {
        for (auto got = rx.try_receive(); got; got = rx.try_receive())
            if (got->kind == Frame::Kind::audio && pair_at(*got, 0).first == 2) heard = true;
        return heard;
    }, 10s)) << "the audio after the dropped drain never came";
    channel->finish(models::CallStatus::hangup);
    bool ended = false;
    ASSERT_TRUE(vortell::test::eventually([&] {
        for (auto got = rx.try_receive(); got; got = rx.try_receive())
            if (got->kind == Frame::Kind::ended) ended = true;
        return ended;
    }, 10s)) << "the call's end never came";
}

}  // namespace
}  // namespace vortell::engine::monitor
