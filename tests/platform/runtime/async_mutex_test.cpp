// The coroutine mutex: one holder across suspensions, waiters served in arrival order, and a
// cancelled waiter that neither takes the lock nor loses it for the others.
#include "platform/runtime/async_mutex.h"

#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/run_support.h"

namespace vortell::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, OneHolderAcrossSuspensionsAndWaitersInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mu;
    std::vector<std::string> log;
    auto worker = [&](std::string name) -> asio::awaitable<void> {
        auto held = co_await mu.lock();
        EXPECT_TRUE(held);
        log.push_back(name + "+");
        co_await yield();  // others run here and must wait
        co_await yield();
        log.push_back(name + "-");
    };
    for (const char* n : {"a", "b", "c"}) asio::co_spawn(io, worker(n), asio::detached);
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
    EXPECT_FALSE(mu.held());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndTheLockGoesOn) {
    asio::io_context io;
    AsyncMutex mu;
    std::vector<std::string> log;
    asio::cancellation_signal cancel_b;
    auto holder = [&]() -> asio::awaitable<void> {
        auto held = co_await mu.lock();
        log.push_back("a+");
        for (int i = 0; i < 4; ++i) co_await yield();
        log.push_back("a-");
    };
    auto waiter = [&](std::string name) -> asio::awaitable<void> {
        auto held = co_await mu.lock();
        log.push_back(held ? name + "+" : name + " cancelled");
    };
    asio::co_spawn(io, holder(), asio::detached);
    asio::co_spawn(io, waiter("b"), asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
    asio::co_spawn(io, waiter("c"), asio::detached);
    // b and c queue behind a; b is cancelled while it waits.
    io.run_one();
    io.run_one();
    io.run_one();
    cancel_b.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "b cancelled", "a-", "c+"}));
    EXPECT_FALSE(mu.held());
}

}  // namespace
}  // namespace vortell::runtime
