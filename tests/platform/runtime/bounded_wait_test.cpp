/*
 * Exercises bounded_wait, which awaits an operation and reports whether it ended by value, limit,
 * stop token or the caller's cancellation, while the operation's own failure comes out as an
 * exception. Except for the last test, time is a ManualClock that moves only through advance(),
 * and settle() runs whatever has become ready. Wait starts one such wait and keeps its outcome for
 * the test to inspect. Once a wait has ended, clock.pending() must be zero, which shows that
 * neither the operation's sleep nor the wait's alarm was left behind.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/timeout.h"
#include "wait.h"

namespace vortell::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The sleep counts as a pending timer on the clock, so the tests can tell a cancelled operation
// from one merely abandoned.
asio::awaitable<int> answer_after(ManualClock& c, Clock::duration d, int value) {
    co_await c.sleep_for(d);
    co_return value;
}

asio::awaitable<int> fails_at_once() {
    // Suspends once, so the exception is thrown from a later resumption and not while the
    // operation is first being started.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("refused");
}

// One bounded wait on a manual clock, started on `io` (optionally under an owner's token).
struct Wait {
    // Both members stay empty while the wait is pending; the end of the wait sets one of them.
    std::optional<Waited<int>> result;
    std::exception_ptr error;

    // Returns once the wait is parked or finished. The coroutine keeps a reference to this object,
    // which must therefore stay in place for as long as the coroutine can resume.
    void start(asio::io_context& io, asio::awaitable<int> op, std::optional<Clock::duration> limit, ManualClock& clock,
               CancelToken stop = {}, CancelToken owner = {}) {
        // Everything is passed as a parameter because parameters live in the coroutine's frame,
        // while captures would die with this local lambda when start() returns.
        auto task = [](Wait& w, asio::awaitable<int> o, std::optional<Clock::duration> l, ManualClock& c,
                       CancelToken s) -> asio::awaitable<void> {
            try {
                auto waiting = bounded_wait(std::move(o), l, c, std::move(s));
                w.result = co_await std::move(waiting);
            } catch (...) {
                w.error = std::current_exception();
            }
        };
        // The two tokens take different routes: stop is an argument of bounded_wait and gives
        // Ended::stopped, whereas owner cancels the surrounding coroutine and gives
        // Ended::cancelled.
        spawn(io.get_executor(), task(*this, std::move(op), limit, clock, std::move(stop)), std::move(owner));
        io.restart();
        io.poll();
    }
};

// Runs all ready handlers without blocking. A context that ran out of work is stopped, and without
// restart() the poll would do nothing.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

TEST(BoundedWait, EndsOnWhicheverComesFirst) {
    struct Case {
        const char* name;
        Clock::duration op_takes;
        std::optional<Clock::duration> limit;
        Ended ended;
        Clock::duration after;  // time to advance for the wait to end
    };
    // The zero limit must end the wait with no time advanced. Adding Clock::duration::max() to a
    // current time can overflow into a deadline in the past, so that case must behave as if
    // unlimited and still deliver the value after 10h.
    const Case cases[] = {
        {"op first", 100ms, 250ms, Ended::value, 100ms},
        {"limit first", 500ms, 250ms, Ended::timed_out, 250ms},
        {"zero limit, slow op", 1ms, 0ms, Ended::timed_out, 0ms},
        {"no limit", 10h, std::nullopt, Ended::value, 10h},
        {"limit that would overflow", 10h, Clock::duration::max(), Ended::value, 10h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ManualClock clock(&io);
        Wait w;
        w.start(io, answer_after(clock, c.op_takes, 7), c.limit, clock);
        // Stops 1ms short of the expected end: a 250ms limit must still be waiting at 249ms and be
        // over at 250ms. With a zero limit there is no earlier moment to check.
        if (c.after > 0ms) {
            clock.advance(c.after - 1ms);
            EXPECT_FALSE(w.result.has_value()) << "ended early";
        }
        clock.advance(c.after > 0ms ? 1ms : 0ms);
        settle(io);
        ASSERT_TRUE(w.result.has_value());
        EXPECT_EQ(w.result->ended, c.ended);
        EXPECT_EQ(w.result->value.has_value(), c.ended == Ended::value);
        EXPECT_EQ(clock.pending(), 0u) << "a sleep or alarm was left behind";
    }
}

TEST(BoundedWait, AnOperationThatIsAlreadyDoneWinsAgainstAnExpiredLimit) {
    asio::io_context io;
    ManualClock clock(&io);
    auto [tx, rx] = channel<int>(io.get_executor());
    // Sent before the wait starts, so the receive can complete without suspending, although the
    // limit of 0ms has expired by then too.
    tx.send(5);
    Wait w;
    auto take = [](Receiver<int>& r) -> asio::awaitable<int> {
        auto got = co_await r.receive();
        // -1 stands for a closed channel and cannot be mistaken for the 5 that was sent.
        co_return got ? *got : -1;
    };
    w.start(io, take(rx), 0ms, clock);
    settle(io);
    ASSERT_TRUE(w.result.has_value());
    EXPECT_EQ(w.result->ended, Ended::value);
    EXPECT_EQ(w.result->value, std::optional<int>(5));
}

// An item that arrives at the very moment the limit passes is either the wait's value or still
// in the channel: never consumed and then thrown away for the timeout. The item is sent: before
// the deadline's step with nothing run in between (the receive's wake-up is queued first, so it
// must win), or by a coroutine whose timer is due at the deadline too, set before or after the
// wait's own alarm.
TEST(BoundedWait, AnItemArrivingWithTheDeadlineIsNeverLost) {
    enum class Send { queued_first, timer_set_first, timer_set_after };
    for (const Send how : {Send::queued_first, Send::timer_set_first, Send::timer_set_after}) {
        SCOPED_TRACE(static_cast<int>(how));
        asio::io_context io;
        ManualClock clock(&io);
        auto [tx, rx] = channel<int>(io.get_executor());
        auto send_later = [](ManualClock& c, Sender<int> t) -> asio::awaitable<void> {
            co_await c.sleep_for(1s);
            t.send(42);
        };
        auto take = [](Receiver<int>& r) -> asio::awaitable<int> {
            auto got = co_await r.receive();
            co_return got ? *got : -1;
        };
        Wait w;
        // co_spawn only queues the coroutine; the poll inside start() reaches this one first, so
        // its 1s sleep is set ahead of the wait's alarm.
        if (how == Send::timer_set_first) asio::co_spawn(io, send_later(clock, tx), asio::detached);
        w.start(io, take(rx), 1s, clock);
        if (how == Send::timer_set_after) asio::co_spawn(io, send_later(clock, tx), asio::detached);
        // For timer_set_after this is what starts the sender: its sleep must be set before the
        // clock moves, or it would fall due at 2s instead of 1s.
        settle(io);
        if (how == Send::queued_first) tx.send(42);
        clock.advance(1s);
        settle(io);
        ASSERT_TRUE(w.result.has_value());
        // Looks for the item after the wait has ended, to account for it in either outcome.
        auto left = rx.try_receive();
        if (how == Send::queued_first) {
            EXPECT_EQ(w.result->ended, Ended::value);
        }
        // When both timers fall due together either outcome is allowed, but 42 must turn up in
        // exactly one place: as the value with the channel empty, or in the channel after a
        // timeout.
        if (w.result->ended == Ended::value) {
            EXPECT_EQ(w.result->value, std::optional<int>(42));
            EXPECT_FALSE(left.has_value());
        } else {
            EXPECT_EQ(w.result->ended, Ended::timed_out);
            EXPECT_FALSE(w.result->value.has_value());
            ASSERT_TRUE(left.has_value()) << "the item was consumed and dropped";
            EXPECT_EQ(*left, 42);
        }
        EXPECT_EQ(clock.pending(), 0u);
    }
}

TEST(BoundedWait, AFailureComesAtOnceAndPropagates) {
    asio::io_context io;
    ManualClock clock(&io);
    Wait w;
    // The clock is never advanced in this test, so the 1h limit cannot be what ends the wait.
    w.start(io, fails_at_once(), 1h, clock);
    settle(io);
    ASSERT_TRUE(w.error != nullptr) << "the failure sat out the limit";
    EXPECT_THROW(std::rethrow_exception(w.error), std::runtime_error);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(BoundedWait, TheStopTokenEndsTheWait) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "stopped before the wait" : "stopped during the wait");
        asio::io_context io;
        ManualClock clock(&io);
        CancelSource stop;
        if (before) stop.cancel();
        Wait w;
        // With no limit and a clock that stands still, only the token can end this wait.
        w.start(io, answer_after(clock, 1h, 7), std::nullopt, clock, stop.token());
        // In the case stopped beforehand this is a second cancel, which changes nothing.
        stop.cancel();
        settle(io);
        ASSERT_TRUE(w.result.has_value());
        EXPECT_EQ(w.result->ended, Ended::stopped);
        EXPECT_FALSE(w.result->value.has_value());
        EXPECT_EQ(clock.pending(), 0u) << "the operation was not cancelled";
    }
}

TEST(BoundedWait, TheCallersCancellationCancelsTheOperation) {
    // The wait with neither limit nor stop token has no alarm of its own, yet must pass the
    // cancellation on to the operation all the same.
    for (const bool bounded : {true, false}) {
        SCOPED_TRACE(bounded ? "with a limit and a stop token" : "with neither");
        asio::io_context io;
        ManualClock clock(&io);
        CancelSource owner, stop;
        Wait w;
        w.start(io, answer_after(clock, 1h, 7), bounded ? std::optional<Clock::duration>(2h) : std::nullopt, clock,
                bounded ? stop.token() : CancelToken(), owner.token());
        EXPECT_EQ(clock.pending(), bounded ? 2u : 1u);  // the operation's sleep and the wait's alarm
        owner.cancel();
        settle(io);
        ASSERT_TRUE(w.result.has_value());
        // The cancellation is reported as a result and not thrown, so w.error stays empty.
        EXPECT_EQ(w.result->ended, Ended::cancelled);
        EXPECT_EQ(clock.pending(), 0u);
        stop.cancel();  // nothing is registered on it any more
        settle(io);
    }
}

// A test's context usually outlives its manual clock: a wait still pending then is torn down
// with the context, after the clock, and must not reach back into it.
TEST(BoundedWait, AWaitPendingWhenTheClockGoesIsTornDownSafely) {
    // Locals are destroyed in reverse order: the clock at the end of the inner block, then w, and
    // last the context with the suspended coroutine. The teardown under test thus happens after
    // the final expectation.
    asio::io_context io;
    Wait w;
    {
        ManualClock clock(&io);
        w.start(io, answer_after(clock, 2h, 7), 1h, clock);
        ASSERT_EQ(clock.pending(), 2u);
    }
    EXPECT_FALSE(w.result.has_value());
}

TEST(BoundedWait, WorksAcrossThreadsOnTheSystemClock) {
    Runtime rt(RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
    rt.start();
    CancelSource stop;
    std::atomic<bool> third_begins{false};
    auto task = [](CancelToken s, std::atomic<bool>* third_begins) -> asio::awaitable<std::string> {
        std::string seen;
        auto quick = []() -> asio::awaitable<int> { co_return 1; };
        auto first = bounded_wait(quick(), 1h, system_clock(), s);
        Waited<int> a = co_await std::move(first);
        seen += a.ended == Ended::value ? "value " : "other ";
        // Without a clock or token argument the wait runs on the system clock and has no stop
        // token.
        auto second = bounded_wait(system_clock().sleep_for(1h), 2ms);
        Waited<void> b = co_await std::move(second);
        seen += b.ended == Ended::timed_out ? "timed_out " : "other ";
        // Set just before the third wait, so the stop may arrive shortly before it begins or while
        // it is parked; both must read as stopped.
        third_begins->store(true);
        // Operation and limit both take an hour, which leaves the token as the only prompt way
        // out.
        auto third = bounded_wait(system_clock().sleep_for(1h), 1h, system_clock(), s);
        Waited<void> c = co_await std::move(third);
        seen += c.ended == Ended::stopped ? "stopped" : "other";
        co_return seen;
    };
    std::promise<std::string> done;
    // The strand keeps the coroutine's steps from overlapping while the three workers share them.
    asio::co_spawn(rt.make_strand(), task(stop.token(), &third_begins),
                   [&](std::exception_ptr, std::string s) { done.set_value(s); });
    // The stop is for the third wait only: the first two take their own course.
    ASSERT_TRUE(vortell::test::eventually([&] { return third_begins.load(); }));
    stop.cancel();
    EXPECT_EQ(done.get_future().get(), "value timed_out stopped");
}

}  // namespace
}  // namespace vortell::runtime
