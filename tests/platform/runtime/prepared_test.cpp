// Long work calls wait for: made once on the prepare pool, waited for holding no thread, a failure
// or a dropped making made anew, a cancelled wait ended at once.
#include "platform/runtime/prepared.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime/run_support.h"
#include "wait.h"

namespace vortell::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vortell::test::eventually;

// A making held until the test opens it, counting how often it ran.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::atomic<int> makings{0};

    std::function<int()> making(int value) {
        return [this, value] {
            ++makings;
            open.wait();
            return value;
        };
    }
};

// An io_context run by one thread of its own until the test ends.
struct Runner {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Runner() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

// Eight calls and two plain threads wait for one making while it runs: it runs once, on the
// prepare pool; meanwhile the calls' thread and a set-up thread stay free (a job on each runs at
// once), and every waiter gets the one value when it is made.
TEST(Prepared, WaitersHoldNoThreadAndTheMakingRunsOnce) {
    Gate gate;
    Prepared<int> shared(gate.making(42));
    asio::thread_pool prepare(1);
    asio::thread_pool setup(1);
    Runner calls;
    std::atomic<int> got{0};
    for (int i = 0; i < 8; ++i) {
        auto waiter = [&]() -> asio::awaitable<void> {
            auto made = co_await shared.wait(prepare);
            if (made && **made == 42) ++got;
        };
        asio::co_spawn(asio::make_strand(calls.io), waiter, asio::detached);
    }
    std::vector<std::thread> blocking;
    for (int i = 0; i < 2; ++i) blocking.emplace_back([&] { if (shared.get() == 42) ++got; });
    ASSERT_TRUE(eventually([&] { return gate.makings.load() == 1; }));

    EXPECT_EQ(asio::post(calls.io, asio::use_future([] { return 1; })).get(), 1) << "a waiter holds the calls' thread";
    EXPECT_EQ(asio::post(setup, asio::use_future([] { return 2; })).get(), 2);
    EXPECT_EQ(shared.if_made(), nullptr);
    EXPECT_EQ(got.load(), 0);

    gate.opened.set_value();
    EXPECT_TRUE(eventually([&] { return got.load() == 10; })) << got.load() << " of 10 waiters got the value";
    for (auto& t : blocking) t.join();
    ASSERT_NE(shared.if_made(), nullptr);
    EXPECT_EQ(shared.get(), 42);
    EXPECT_EQ(gate.makings.load(), 1);
    prepare.join();
    setup.join();
}

// A making that throws is not remembered: its waiter hears why and the next caller makes it
// anew; so is a making whose pool stopped before it ran, which would otherwise be waited for ever.
TEST(Prepared, AFailedOrDroppedMakingIsMadeAnew) {
    asio::io_context io;
    asio::thread_pool prepare(1);
    {
        std::atomic<int> makings{0};
        Prepared<int> shared([&] {
            if (++makings == 1) throw std::runtime_error("disk on fire");
            return 7;
        });
        auto first = testing::run_to_end(io, shared.wait(prepare));
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().code, Errc::failed);
        EXPECT_EQ(first.error().message, "disk on fire");
        EXPECT_EQ(shared.if_made(), nullptr);
        auto second = testing::run_to_end(io, shared.wait(prepare));
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(**second, 7);
        EXPECT_EQ(makings.load(), 2);
    }
    {
        std::atomic<int> makings{0};
        Prepared<int> shared([&] { return ++makings; });
        std::optional<asio::thread_pool> ending(std::in_place, 1);
        std::promise<void> release;
        asio::post(*ending, [held = release.get_future().share()] { held.wait(); });
        shared.start(*ending);  // queued behind the job that holds the pool's one thread
        ending->stop();
        release.set_value();
        ending.reset();  // joined; the making it never ran is dropped with it
        EXPECT_EQ(makings.load(), 0);
        auto made = testing::run_to_end(io, shared.wait(prepare));
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(**made, 1);
    }
    prepare.join();
}

// A call that stops waiting (its `||` with a timer, its engine shutting down) is not held until
// the making ends; the making runs on and a later wait gets its value.
TEST(Prepared, ACancelledWaitEndsAtOnceAndTheMakingRunsOn) {
    using namespace asio::experimental::awaitable_operators;
    Gate gate;
    Prepared<int> shared(gate.making(5));
    asio::thread_pool prepare(1);
    Runner calls;
    auto impatient = [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto raced = co_await (shared.wait(prepare) || timer.async_wait(asio::use_awaitable));
        co_return raced.index() == 1;
    };
    auto gave_up = asio::co_spawn(asio::make_strand(calls.io), impatient, asio::use_future);
    ASSERT_EQ(gave_up.wait_for(vortell::test::kEventually), std::future_status::ready) << "the wait held its caller";
    EXPECT_TRUE(gave_up.get());
    EXPECT_EQ(gate.makings.load(), 1);
    gate.opened.set_value();
    auto patient = [&]() -> asio::awaitable<int> {
        auto made = co_await shared.wait(prepare);
        co_return made ? **made : -1;
    };
    EXPECT_EQ(asio::co_spawn(asio::make_strand(calls.io), patient, asio::use_future).get(), 5);
    EXPECT_EQ(gate.makings.load(), 1);
    prepare.join();
}

}  // namespace
}  // namespace vortell::runtime
