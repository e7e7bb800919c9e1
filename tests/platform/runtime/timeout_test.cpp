/*
 * Checks how a limit, an owner's cancellation and an exception each come out of with_timeout, and
 * how spawn_blocking moves work to a pool and its result back to the caller. The with_timeout
 * cases run on a local io_context through run_to_end or poll(); the cases about strands and
 * shutdown need a started Runtime with real threads. Timeouts and cancellation arrive as error
 * codes in an Outcome, while an exception from the awaited task passes through with_timeout but
 * becomes `failed` in spawn_blocking.
 */
#include "platform/runtime/timeout.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/blocking.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/run_support.h"
#include "platform/runtime/runtime.h"
#include "wait.h"

namespace vortell::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;

// The timer runs on the awaiting coroutine's own executor. A cancelled wait throws, so "ok" is
// returned only after the full delay.
asio::awaitable<std::string> answer_after(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    co_return "ok";
}

asio::awaitable<int> throws_soon() {
    // Suspending once makes the exception come from a resumed coroutine, not from its first step.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
}

TEST(WithTimeout, GivesTheValueOrTimedOut) {
    asio::io_context io;
    auto fast = run_to_end(io, with_timeout(answer_after(1ms), 5s));
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, "ok");
    // run() returns only when no work is left, so the 10 s timer has to be cancelled for this to
    // end after about 5 ms.
    auto slow = run_to_end(io, with_timeout(answer_after(10s), 5ms));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, Errc::timed_out);
}

TEST(WithTimeout, DoesNotWrapAnOutcomeTwice) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    tx.send(3);
    // receive() already yields an Outcome<int>, which must come through as it is, with a timeout
    // added as just another error code.
    Outcome<int> got = run_to_end(io, with_timeout(rx.receive(), 1s));
    EXPECT_EQ(*got, 3);
}

TEST(WithTimeout, OtherExceptionsPropagate) {
    asio::io_context io;
    EXPECT_THROW(run_to_end(io, with_timeout(throws_soon(), 1s)), std::runtime_error);
}

TEST(WithTimeout, OwnerCancellationIsReportedAsCancelled) {
    asio::io_context io;
    CancelSource owner;
    std::optional<Outcome<std::string>> result;
    auto task = [](std::optional<Outcome<std::string>>& out) -> asio::awaitable<void> {
        // With an hour on both sides, only the owner can end the wait. The cancellation must come
        // back as a value, since an exception would leave `out` unset.
        out = co_await with_timeout(answer_after(1h), 1h);
    };
    spawn(io.get_executor(), task(result), owner.token());
    io.poll();
    owner.cancel();
    io.restart();
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().code, Errc::cancelled);
}

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheCallersStrand) {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    rt.start();
    auto strand = rt.make_strand();
    auto task = [](asio::thread_pool& pool, asio::any_io_executor s) -> asio::awaitable<bool> {
        // Read before the wait, because afterwards the coroutine may go on in another worker
        // thread.
        const auto caller = std::this_thread::get_id();
        auto work_thread = co_await spawn_blocking(pool, [] { return std::this_thread::get_id(); });
        EXPECT_TRUE(work_thread);
        EXPECT_NE(*work_thread, caller);
        // What counts after resuming is the strand, not the thread. target() gives null unless the
        // executor holds exactly this strand type, so the type here must match what make_strand()
        // returns.
        co_return s.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
    };
    std::promise<bool> on_strand;
    asio::co_spawn(strand, task(rt.blocking_pool(), strand),
                   [&](std::exception_ptr, bool ok) { on_strand.set_value(ok); });
    EXPECT_TRUE(on_strand.get_future().get());
}

// A call's set-up hands its result back to the runtime's executor, so the runtime ends only
// after the set-up work already running: a set-up that outlived it (a call arriving as the
// application or a test's engine stops) resumed its caller on a freed io_context.
TEST(SpawnBlocking, ARuntimeEndsOnlyAfterTheCallSetUpsItHandedOut) {
    auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    rt->start();
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool started = false;   // GUARDED_BY(mu)
        bool released = false;  // GUARDED_BY(mu)
        bool done = false;      // GUARDED_BY(mu)
    };
    // The pool's work holds its own reference, so the gate lives as long as either side uses it.
    auto gate = std::make_shared<Gate>();
    auto setup = [gate] {
        std::unique_lock lock(gate->mu);
        gate->started = true;
        gate->cv.notify_all();
        // Released only once the runtime is gone, which it must not be while this runs: the bound
        // ends the wait the runtime's end is then held by.
        gate->cv.wait_for(lock, 300ms, [&] { return gate->released; });
        gate->done = true;
        return 1;
    };
    auto task = [](asio::thread_pool& pool, auto work) -> asio::awaitable<void> {
        (void)co_await spawn_blocking(pool, std::move(work));
    };
    asio::co_spawn(rt->executor(), task(rt->call_setup_pool(), setup), asio::detached);
    {
        std::unique_lock lock(gate->mu);
        // Waits until the set-up is really running; otherwise the runtime could end with the work
        // still queued, which is a different case.
        ASSERT_TRUE(gate->cv.wait_for(lock, vortell::test::kEventually, [&] { return gate->started; }));
    }
    // Nobody has set `released`, so the set-up leaves its wait after 300 ms and sets `done`, and
    // reset() must block until then. The test's own lock is given up before this, because the
    // set-up needs gate->mu to come out of its wait.
    rt.reset();
    std::lock_guard lock(gate->mu);
    EXPECT_TRUE(gate->done) << "the runtime ended while a call's set-up still ran on its pool";
    gate->released = true;
    gate->cv.notify_all();
}

TEST(SpawnBlocking, ExceptionsBecomeErrors) {
    asio::thread_pool pool(1);
    asio::io_context io;
    auto failing = [] () -> int { throw std::runtime_error("disk on fire"); };
    auto got = run_to_end(io, spawn_blocking(pool, failing));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Errc::failed);
    EXPECT_EQ(got.error().message, "disk on fire");

    auto text = std::make_shared<std::string>();
    // A function returning void yields an Outcome without a value, so the shared string is what
    // shows that the work ran.
    auto fill = [text] { *text = "done"; };
    auto nothing = run_to_end(io, spawn_blocking(pool, fill));
    EXPECT_TRUE(nothing);
    EXPECT_EQ(*text, "done");
    pool.join();
}

}  // namespace
}  // namespace vortell::runtime
