/*
 * Checks a fixed-capacity channel between coroutines from both ends: a sender waits while it is
 * full, and the receiver's departure ends the sender's waits and drops what was queued. Each test
 * drives one io_context on its own thread, so poll() runs the coroutines as far as they can go and
 * the parked state can be inspected before the next step.
 */
#include "platform/runtime/bounded_channel.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/cancel.h"
#include "platform/runtime/run_support.h"
#include "platform/runtime/runtime.h"

namespace vortell::runtime {
namespace {

using testing::run_to_end;

// Owns its sender, which is destroyed with the coroutine; that is what gives a reader on the other
// side its end, since no close() is called here.
asio::awaitable<void> produce(BoundedSender<int> tx, int count, int& sent, bool& refused) {
    for (int i = 0; i < count; ++i) {
        const bool ok = co_await tx.send(i);
        if (!ok) {
            refused = true;
            co_return;
        }
        ++sent;
    }
}

// Returns only at the channel's end, so a sender that stays open without closing would keep it
// waiting.
asio::awaitable<std::vector<int>> drain(BoundedReceiver<int>& rx) {
    std::vector<int> got;
    for (;;) {
        auto item = co_await rx.next();
        if (!item) co_return got;
        got.push_back(*item);
    }
}

TEST(BoundedChannel, ProducerWaitsForRoomAndTheReceiverGetsAllThenTheEnd) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<int>(io.get_executor(), 2);
    int sent = 0;
    bool refused = false;
    asio::co_spawn(io, produce(std::move(tx), 5, sent, refused), asio::detached);
    // With capacity 2, items 0 and 1 are accepted and the send of 2 suspends before its increment.
    io.poll();
    EXPECT_EQ(sent, 2);  // parked on the full channel
    EXPECT_EQ(run_to_end(io, drain(rx)), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(sent, 5);
    EXPECT_FALSE(refused);
}

TEST(BoundedChannel, DroppedReceiverWakesTheParkedSenderAndDropsTheQueue) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<std::shared_ptr<int>>(io.get_executor(), 1);
    auto queued = std::make_shared<int>(1);
    EXPECT_TRUE(tx.try_send(queued));
    EXPECT_FALSE(tx.try_send(std::make_shared<int>(2)));  // full
    std::optional<bool> second;
    bool gone_seen = false;
    auto task = [](BoundedSender<std::shared_ptr<int>>& t, std::optional<bool>& out,
                   bool& gone) -> asio::awaitable<void> {
        out = co_await t.send(std::make_shared<int>(3));
        co_await t.wait_receiver_gone();
        gone = true;
    };
    asio::co_spawn(io, task(tx, second, gone_seen), asio::detached);
    io.poll();
    EXPECT_FALSE(second.has_value());
    EXPECT_FALSE(tx.receiver_gone());
    { auto gone = std::move(rx); }
    EXPECT_EQ(queued.use_count(), 1);  // the queued item was dropped with the receiver
    io.restart();
    io.run();
    // The parked send of 3 ends with false, not an exception; only then does the task begin
    // wait_receiver_gone(), which must complete although the receiver left earlier.
    EXPECT_EQ(second, false);
    EXPECT_TRUE(gone_seen);
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.try_send(std::make_shared<int>(4)));
}

TEST(BoundedChannel, ReceiverGoneTokenIsCancelledWithTheReceiver) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<int>(io.get_executor(), 1);
    CancelToken early = tx.receiver_gone_token();
    int calls = 0;
    CancelRegistration watching = early.on_cancel([&calls] { ++calls; });
    EXPECT_FALSE(early.cancelled());
    { auto gone = std::move(rx); }
    // The context never runs in this test, so the callback must have run while the receiver was
    // being destroyed.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(tx.receiver_gone_token().cancelled());  // asked for after the receiver went
}

TEST(BoundedChannel, CancelledNextConsumesNothing) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<int>(io.get_executor(), 4);
    CancelSource owner;
    // The outer optional tells whether next() has returned, the inner one whether it brought an
    // item.
    std::optional<std::optional<int>> result;
    auto task = [](BoundedReceiver<int>& r, std::optional<std::optional<int>>& out) -> asio::awaitable<void> {
        out = co_await r.next();
    };
    spawn(io.get_executor(), task(rx, result), owner.token());
    io.poll();
    EXPECT_FALSE(result.has_value());  // parked
    owner.cancel();
    io.restart();
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    // Had the cancelled next() stayed registered as a waiter, it could swallow this item before
    // drain() asks for it.
    EXPECT_TRUE(tx.try_send(8));
    tx.close();
    EXPECT_EQ(run_to_end(io, drain(rx)), (std::vector<int>{8}));
}

}  // namespace
}  // namespace vortell::runtime
