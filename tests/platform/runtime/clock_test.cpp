/*
 * Checks the order and exactness of timers on a ManualClock, and a plain sleep on the system
 * clock. A test spawns coroutines that sleep, calls poll() so that they reach the sleep and
 * register it, then moves time with advance(), which also runs what became due. Without that first
 * poll() there would be no timer for advance() to fire.
 */
#include "platform/runtime/clock.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/timeout.h"

namespace vortell::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The cast truncates, which loses nothing here because manual time moves in whole milliseconds.
Ms since(ManualClock& c, Clock::time_point t0) {
    return std::chrono::duration_cast<Ms>(c.now() - t0);
}

// A small "protocol": wait 100 ms, then every 30 ms twice; records the time of each step.
asio::awaitable<void> ticker(ManualClock& c, std::vector<Ms>& steps) {
    const auto t0 = c.now();
    co_await c.sleep_for(100ms);
    steps.push_back(since(c, t0));
    for (int i = 0; i < 2; ++i) {
        co_await c.sleep_for(30ms);
        steps.push_back(since(c, t0));
    }
}

TEST(ManualClock, FiresDueTimersInOrderAndOnlyThem) {
    asio::io_context io;
    ManualClock clock(&io);
    std::vector<Ms> steps;
    asio::co_spawn(io, ticker(clock, steps), asio::detached);
    io.poll();
    EXPECT_EQ(clock.pending(), 1u);

    clock.advance(99ms);
    EXPECT_TRUE(steps.empty());
    clock.advance(1ms);
    EXPECT_EQ(steps, (std::vector<Ms>{100ms}));
    // One advance covering both later steps fires them at their own deadlines.
    clock.advance(200ms);
    EXPECT_EQ(steps, (std::vector<Ms>{100ms, 130ms, 160ms}));
    EXPECT_EQ(clock.pending(), 0u);
    // The clock ends where it was advanced to, 99 + 1 + 200 = 300 ms, not at the last timer's 160
    // ms.
    EXPECT_EQ(since(clock, Clock::time_point{}), 300ms);
}

TEST(ManualClock, EqualDeadlinesFireInTheOrderTheyWereSet) {
    asio::io_context io;
    ManualClock clock(&io);
    std::string order;
    auto sleeper = [](ManualClock& c, std::string& out, char name) -> asio::awaitable<void> {
        co_await c.sleep_for(50ms);
        out += name;
    };
    // The context starts the coroutines in the order they were spawned, so the equal deadlines are
    // set in the order a, b, c.
    for (char name : std::string("abc")) asio::co_spawn(io, sleeper(clock, order, name), asio::detached);
    io.poll();
    clock.advance(50ms);
    EXPECT_EQ(order, "abc");
}

TEST(ManualClock, CancelledSleepIsRemoved) {
    asio::io_context io;
    ManualClock clock(&io);
    CancelSource owner;
    bool aborted = false;
    auto task = [](ManualClock& c) -> asio::awaitable<void> { co_await c.sleep_for(1h); };
    // A cancelled sleep throws out of the task, so the completion handler gets a non-null
    // exception.
    spawn(io.get_executor(), task(clock), owner.token(), [&](std::exception_ptr e) { aborted = e != nullptr; });
    io.poll();
    EXPECT_EQ(clock.pending(), 1u);
    owner.cancel();
    io.restart();
    io.run();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(ManualClock, DrivesTimeoutsToTheMillisecond) {
    asio::io_context io;
    ManualClock clock(&io);
    std::optional<Outcome<void>> result;
    auto task = [](ManualClock& c, std::optional<Outcome<void>>& out) -> asio::awaitable<void> {
        // The sleep and the limit share one manual clock, so the limit at 250 ms is reached first
        // and no real time passes.
        out = co_await with_timeout(c.sleep_for(500ms), 250ms, c);
    };
    asio::co_spawn(io, task(clock, result), asio::detached);
    io.poll();
    clock.advance(249ms);
    EXPECT_FALSE(result.has_value());
    clock.advance(1ms);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().code, Errc::timed_out);
    EXPECT_EQ(clock.pending(), 0u);  // the 500 ms sleep was cancelled, not left behind
}

TEST(SystemClock, SleepsOnTheRealClock) {
    asio::io_context io;
    auto& clock = system_clock();
    const auto t0 = clock.now();
    asio::co_spawn(io, clock.sleep_for(5ms), asio::detached);
    io.run();
    // Only a lower bound holds on real time, as a busy machine may wake the sleeper late.
    EXPECT_GE(clock.now() - t0, 5ms);
}

}  // namespace
}  // namespace vortell::runtime
