/*
 * Exercises a channel through its two halves. In the single-threaded cases the test drives an
 * io_context itself, so it decides when a send, a close, a cancellation or a timeout happens
 * relative to a waiting receive; the last case lets three producer threads race one consumer on a
 * running Runtime. Dropping a half is done by moving it into a block-scoped local, and each result
 * is an Outcome whose error code tells closed, empty, timed_out and cancelled apart. Time comes
 * from short real timers or from a ManualClock, which moves only when advanced.
 */
#include "platform/runtime/channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/timeout.h"
#include "platform/runtime/run_support.h"

namespace vortell::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;

TEST(Channel, ClosesWhenLastSenderIsGoneAndDrainsFirst) {
    asio::io_context io;
    auto [tx, rx] = channel<std::string>(io.get_executor());
    {
        Sender<std::string> other = tx;
        EXPECT_TRUE(other.send("a"));
        EXPECT_TRUE(tx.send("b"));
    }
    // The copy died with its block, but tx still counts as a sender, so the channel is open and
    // takes a third message.
    EXPECT_TRUE(tx.send("c"));
    { auto gone = std::move(tx); }

    // Collects until the first error, which must be `closed`; an earlier `closed` would cut the
    // list short and fail the comparison below.
    auto drain = [](Receiver<std::string>& r) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (;;) {
            auto msg = co_await r.receive();
            if (!msg) {
                EXPECT_EQ(msg.error().code, Errc::closed);
                co_return got;
            }
            got.push_back(*msg);
        }
    };
    EXPECT_EQ(run_to_end(io, drain(rx)), (std::vector<std::string>{"a", "b", "c"}));
    // Closed is a lasting state: it is reported again after the drain has already met it once.
    EXPECT_EQ(rx.try_receive().error().code, Errc::closed);
}

TEST(Channel, ParkedReceiverWakesWhenLastSenderLeaves) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    asio::steady_timer later(io, 5ms);
    // The handler owns the only sender until the timer fires; reset() then destroys it inside the
    // running loop, while the receive is parked, and that must be enough to wake it.
    later.async_wait([s = std::make_shared<Sender<int>>(std::move(tx))](auto) mutable { s.reset(); });
    auto got = run_to_end(io, rx.receive());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Errc::closed);
}

TEST(Channel, SendersNoticeTheReceiverIsGone) {
    asio::io_context io;
    // The move-only payload holds the channel to moving messages from end to end, as a copy would
    // not compile.
    auto [tx, rx] = channel<std::unique_ptr<int>>(io.get_executor());
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // The sender learns this without a send of its own, and the message still queued does not keep
    // the channel open.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}

TEST(Channel, ReceiverCloseRefusesSendsButKeepsTheBuffer) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    tx.send(1);
    tx.send(2);
    // Closing from the receiving end shuts only the way in: 3 is refused, while 1 and 2, sent
    // before, still come out by try_receive or receive before `closed` appears.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(*rx.try_receive(), 1);
    EXPECT_EQ(*run_to_end(io, rx.receive()), 2);
    EXPECT_EQ(run_to_end(io, rx.receive()).error().code, Errc::closed);
}

TEST(Channel, TryReceiveTellsEmptyFromClosed) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    // While a sender lives, a drained queue gives `empty`, as a message may still come; once the
    // sender is gone the same drained queue gives `closed`.
    EXPECT_EQ(rx.try_receive().error().code, Errc::empty);
    tx.send(7);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(*rx.try_receive(), 7);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive().error().code, Errc::closed);
}

TEST(Channel, ReceiveForTimesOutAndKeepsTheLateMessage) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    // Nothing is queued, so this wait lasts its full 10 ms. The timed-out receive must withdraw
    // completely, or it could swallow the 42 sent next.
    auto first = run_to_end(io, rx.receive_for(10ms));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, Errc::timed_out);
    tx.send(42);
    EXPECT_EQ(*run_to_end(io, rx.receive_for(10ms)), 42);
}

// A nudge ends a wait without a message, once: a receiver parked with no deadline wakes with
// `timed_out`, a message already queued is received first, and nudges before a wait coalesce.
TEST(Channel, ANudgeEndsOneWaitWithoutAMessage) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    asio::steady_timer later(io, 5ms);
    // The nudge comes from inside the loop, once run_to_end has parked the receive. The captured
    // tx stays valid because run() returns only after this handler has run.
    later.async_wait([&tx](auto) { tx.nudge(); });
    auto parked = run_to_end(io, rx.receive());
    ASSERT_FALSE(parked);
    EXPECT_EQ(parked.error().code, Errc::timed_out);

    tx.send(1);
    tx.nudge();
    tx.nudge();
    // Taking the message leaves the nudge pending; the receive after it uses up the one nudge that
    // the two calls merged into.
    EXPECT_EQ(*run_to_end(io, rx.receive()), 1);
    EXPECT_EQ(run_to_end(io, rx.receive()).error().code, Errc::timed_out);
    EXPECT_EQ(run_to_end(io, rx.receive_for(10ms)).error().code, Errc::timed_out);  // the deadline this time
    EXPECT_EQ(rx.try_receive().error().code, Errc::empty);  // a nudge is not a message

    rx.close();
    tx.nudge();  // nobody listens: nothing happens
    EXPECT_EQ(run_to_end(io, rx.receive()).error().code, Errc::closed);
}

// Deadlines of `receive_for` are read on the channel's clock: a loop built on them runs under a
// ManualClock, times out exactly at its deadline, and leaves no timer behind when woken earlier.
TEST(Channel, ReceiveForFollowsTheChannelClock) {
    enum class Event { nothing, send, last_sender_leaves, cancel };
    // One row per way a waiting receive can end. `error` is read only when `value` is empty, so
    // the `empty` in the send row is never compared.
    struct Case {
        const char* name;
        Event at_half;  // what happens 50 ms into a 100 ms wait
        std::optional<int> value;
        Errc error;
    };
    const Case cases[] = {
        {"times out at the deadline", Event::nothing, std::nullopt, Errc::timed_out},
        {"woken by a send", Event::send, 7, Errc::empty},
        {"woken by the last sender leaving", Event::last_sender_leaves, std::nullopt, Errc::closed},
        {"cancelled", Event::cancel, std::nullopt, Errc::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Tied to the context, the clock runs the handlers that advance() makes ready, so the
        // result can be checked right after it with no poll() in between.
        ManualClock clock(&io);
        auto [tx, rx] = channel<int>(io.get_executor(), clock);
        // The optional lets one row destroy the sender in mid-wait, while the other rows keep it
        // alive; without it their waits would end with `closed`.
        auto sender = std::make_optional(std::move(tx));
        CancelSource owner;
        std::optional<Outcome<int>> result;
        // The state comes in as parameters, not captures: a coroutine frame keeps its parameters,
        // whereas captures stay in the lambda object.
        auto task = [](Receiver<int>& r, std::optional<Outcome<int>>& out) -> asio::awaitable<void> {
            out = co_await r.receive_for(100ms);
        };
        spawn(io.get_executor(), task(rx, result), owner.token());
        io.poll();
        // One pending timer shows that the receive is parked and has set its deadline on the
        // channel's clock, not on a real timer.
        EXPECT_EQ(clock.pending(), 1u);
        clock.advance(50ms);
        EXPECT_FALSE(result.has_value());
        switch (c.at_half) {
            case Event::nothing: break;
            case Event::send: sender->send(7); break;
            case Event::last_sender_leaves: sender.reset(); break;
            case Event::cancel: owner.cancel(); break;
        }
        // A context that ran out of work in poll() is stopped, and a further poll() would return
        // at once without delivering the wake-up.
        io.restart();
        io.poll();
        if (c.at_half == Event::nothing) {
            // 50 + 49 = 99 ms is still too early, and the last millisecond reaches the deadline
            // exactly.
            clock.advance(49ms);
            EXPECT_FALSE(result.has_value());
            clock.advance(1ms);
        }
        ASSERT_TRUE(result.has_value());
        if (c.value) {
            ASSERT_TRUE(*result);
            EXPECT_EQ(**result, *c.value);
        } else {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().code, c.error);
        }
        // This matters for the waits ended at 50 ms: their timer, due at 100 ms, must have been
        // taken off the clock.
        EXPECT_EQ(clock.pending(), 0u);
        // Manual time starts at the zero time_point, so now() is the sum of the steps: 50 + 49 + 1
        // = 100 ms for the timeout, 50 ms for the other rows.
        EXPECT_EQ(clock.now() - Clock::time_point{}, c.at_half == Event::nothing ? 100ms : 50ms);
    }
}

TEST(Channel, WithTimeoutKeepsTheLateMessage) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    // The limit is applied from outside the receive, which must still leave the receiver usable,
    // so that the 9 sent afterwards reaches the second wait.
    auto first = run_to_end(io, with_timeout(rx.receive(), 5ms));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, Errc::timed_out);
    tx.send(9);
    auto second = run_to_end(io, with_timeout(rx.receive(), 1s));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 9);
}

TEST(Channel, CancelledReceiveConsumesNothing) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    CancelSource owner;
    std::optional<Outcome<int>> result;
    auto task = [](Receiver<int>& r, std::optional<Outcome<int>>& out) -> asio::awaitable<void> {
        out = co_await r.receive();
    };
    spawn(io.get_executor(), task(rx, result), owner.token());
    io.poll();
    EXPECT_FALSE(result.has_value());  // parked
    // The context does not run between cancel() and send(), so the parked coroutine resumes only
    // after both have happened.
    owner.cancel();
    tx.send(5);  // lands while the cancellation is on its way
    io.restart();
    io.run_for(60s);  // returns as soon as the task has ended
    ASSERT_TRUE(result.has_value());
    // The wake-up by the send and the cancellation race; either the message was delivered or
    // the receive was cancelled and the message is still buffered.
    if (*result) {
        EXPECT_EQ(**result, 5);
    } else {
        EXPECT_EQ(result->error().code, Errc::cancelled);
        EXPECT_EQ(*rx.try_receive(), 5);
    }
}

// The pitfall of racing a receive against a timer: the timer wins, and in the same turn a
// message arrives and wakes the receive. The losing receive must leave the message buffered.
TEST(Channel, MessageArrivingWithTheTimeoutStaysBuffered) {
    asio::io_context io;
    // This clock is given no context, so advance() only queues the sleep's wake-up and the send
    // can be slipped in before anything resumes.
    ManualClock clock;
    auto [tx, rx] = channel<int>(io.get_executor());
    std::optional<size_t> winner;
    auto task = [](Receiver<int>& r, ManualClock& c, std::optional<size_t>& out) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // `||` waits for both, finishes with the first to succeed and cancels the other; index 0
        // is the receive, index 1 the sleep.
        auto raced = r.receive() || c.sleep_for(10ms);
        auto res = co_await std::move(raced);
        out = res.index();
    };
    asio::co_spawn(io, task(rx, clock, winner), asio::detached);
    io.poll();
    ASSERT_EQ(clock.pending(), 1u);
    clock.advance(10ms);  // the sleep's wake-up is queued first,
    tx.send(1);           // the receive's second
    io.restart();
    io.run();
    EXPECT_EQ(winner, 1u);
    // The losing receive's result was thrown away by `||`, so had it already taken the 1 out of
    // the buffer, the message would be lost here.
    EXPECT_EQ(*rx.try_receive(), 1);
}

// The timer-race pitfall: receives raced against short timers, with producers on other threads,
// must deliver every message exactly once.
class ChannelRace : public ::testing::TestWithParam<bool> {};

TEST_P(ChannelRace, EveryMessageArrivesOnceUnderTimeouts) {
    // Two ways of giving up a receive face the same load: with_timeout when true, `||` with a
    // timer when false.
    const bool use_with_timeout = GetParam();
    Runtime rt(RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
    rt.start();
    auto [tx, rx] = channel<int>(rt.executor());
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 1000;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread owns a copy of the sender, so the channel closes when the last producer
        // ends. The original is dropped after the loop, as it would otherwise keep the consumer
        // waiting for ever.
        producers.emplace_back([p, tx = tx] {
            for (int i = 0; i < kPerProducer; ++i) {
                // The value carries its origin: message 5 of producer 2 is 2 * 1000 + 5 = 2005,
                // and 2005 / 1000 gives back 2.
                tx.send(p * kPerProducer + i);
                // The pauses give the consumer time to empty the queue, so that its 20 us limits
                // can expire close to an arriving message.
                if (i % 64 == 0) std::this_thread::sleep_for(50us);
            }
        });
    }
    { auto gone = std::move(tx); }

    auto consume = [](Receiver<int>& r, bool with) -> asio::awaitable<std::vector<int>> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<int> got;
        int timeouts = 0;
        for (;;) {
            if (with) {
                auto msg = co_await with_timeout(r.receive(), 20us);
                if (msg) {
                    got.push_back(*msg);
                } else if (msg.error().code == Errc::timed_out) {
                    ++timeouts;
                } else {
                    break;
                }
            } else {
                asio::steady_timer timer(co_await asio::this_coro::executor, 20us);
                auto raced = r.receive() || timer.async_wait(asio::use_awaitable);
                auto res = co_await std::move(raced);
                // The timer won. Nothing looks at the receive's result on this path, so a message
                // that arrived at the same moment must still be buffered for the next turn.
                if (res.index() == 1) {
                    ++timeouts;
                    continue;
                }
                auto msg = std::get<0>(std::move(res));
                if (!msg) break;
                got.push_back(*msg);
            }
        }
        co_return got;
    };
    std::promise<std::vector<int>> done;
    auto fut = done.get_future();
    // With three workers, the strand keeps the receive, the timer and the cancellation between
    // them from running at the same time.
    asio::co_spawn(rt.make_strand(), consume(rx, use_with_timeout),
                   [&](std::exception_ptr e, std::vector<int> got) {
                       if (e) done.set_exception(e);
                       else done.set_value(std::move(got));
                   });
    // The consumer finishes only after the producers' senders are gone and the buffer is drained,
    // so the runtime must keep running until fut.get() has returned.
    for (auto& t : producers) t.join();
    auto got = fut.get();
    rt.stop();
    rt.join();

    ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kPerProducer));
    // Starting at -1 lets producer 0's first value, 0, pass the strict comparison. Rising values
    // per producer rule out duplicates, and with the exact total of 3000 also losses.
    std::vector<int> last(kProducers, -1);
    for (int v : got) {
        const int p = v / kPerProducer;
        EXPECT_GT(v, last[p]) << "out of order or duplicated";
        last[p] = v;
    }
}

INSTANTIATE_TEST_SUITE_P(Both, ChannelRace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithTimeout" : "OrTimer"; });

}  // namespace
}  // namespace vortell::runtime
