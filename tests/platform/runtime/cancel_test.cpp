/*
 * Covers cancel sources and their tokens, tasks spawned under a token, and exceptions that escape
 * a task. Cancelling a source reaches its descendants and the callbacks registered on its tokens,
 * but not its owner or siblings. spawn() carries a token's cancellation into the operation its
 * task is awaiting, which then fails with an exception the task can observe. The runtime tests use
 * real worker threads, so they wait on promises for results.
 */
#include "platform/runtime/cancel.h"

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/run_support.h"

namespace vortell::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, FlowsFromOwnerToChildrenOnly) {
    CancelSource call;
    CancelSource request = call.child();
    // A token is enough to make a child; cancelling request must reach it although call stays
    // live.
    CancelSource grandchild = request.token().child();
    CancelSource sibling = call.child();

    request.cancel();
    EXPECT_TRUE(request.cancelled());
    EXPECT_TRUE(grandchild.cancelled());
    EXPECT_FALSE(call.cancelled());
    EXPECT_FALSE(sibling.cancelled());

    call.cancel();
    EXPECT_TRUE(sibling.cancelled());
    EXPECT_TRUE(call.token().cancelled());
    EXPECT_TRUE(call.child().cancelled());  // a child of a cancelled owner starts cancelled
}

TEST(Cancel, CallbacksRunOnceAndStopWhenUnregistered) {
    CancelSource owner;
    int calls = 0;
    auto kept = owner.token().on_cancel([&] { ++calls; });
    // Adds 100 so the total shows which callback ran: 1 is the kept one once, 2 would be it twice,
    // and 101 would mean the unregistered one ran too.
    auto dropped = owner.token().on_cancel([&] { calls += 100; });
    dropped.reset();
    owner.cancel();
    owner.cancel();
    EXPECT_EQ(calls, 1);
    auto late = owner.token().on_cancel([&] { ++calls; });  // already cancelled: runs at once
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(CancelToken().cancelled());
}

TEST(Cancel, WaitCompletesWhenCancelledFromAnotherThread) {
    asio::io_context io;
    CancelSource owner;
    // Captures a copy of the source; cancelling the copy must reach the original, as the two share
    // their state.
    std::thread canceller([owner] {
        std::this_thread::sleep_for(5ms);
        owner.cancel();
    });
    testing::run_to_end(io, owner.token().wait());
    EXPECT_TRUE(owner.cancelled());
    canceller.join();
}

// Reads the flag while handling the aborted timer, which proves the token was already cancelled
// when the operation failed, then rethrows so the completion handler receives the exception.
asio::awaitable<void> long_wait(bool& saw_flag, CancelToken token) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    try {
        co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        saw_flag = token.cancelled();
        throw;
    }
}

TEST(Spawn, CancellingTheTokenEndsTheAwaitedOperationQuietly) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    rt.start();
    CancelSource owner;
    bool saw_flag = false;
    std::promise<std::exception_ptr> ended;
    spawn(rt.executor(), long_wait(saw_flag, owner.token()), owner.token(),
          [&](std::exception_ptr e) { ended.set_value(e); });
    std::this_thread::sleep_for(5ms);
    owner.cancel();
    // Waiting on the future also makes the worker's write to the plain bool saw_flag visible here.
    auto e = ended.get_future().get();
    EXPECT_NE(e, nullptr);
    EXPECT_TRUE(saw_flag);
}

TEST(Spawn, AnAlreadyCancelledTokenStillReachesTheTask) {
    asio::io_context io;
    CancelSource owner;
    owner.cancel();
    bool saw_flag = false;
    bool ended = false;
    // The cancellation precedes the task, so it must still reach the timer started later. If it
    // did not, run_for would give up after 60s, well before the timer's hour, and the checks would
    // fail.
    spawn(io.get_executor(), long_wait(saw_flag, owner.token()), owner.token(),
          [&](std::exception_ptr) { ended = true; });
    io.run_for(60s);  // returns as soon as the task has ended
    EXPECT_TRUE(ended);
    EXPECT_TRUE(saw_flag);
}

TEST(Runtime, UncaughtExceptionsReachTheHandlerAndWorkersGoOn) {
    std::promise<void> reported;
    std::atomic<int> count = 0;
    // Only the first report sets the promise, since a second set_value() would throw.
    Runtime rt(RuntimeOptions{.worker_threads = 1, .on_uncaught = [&](std::exception_ptr) {
                                  if (count++ == 0) reported.set_value();
                              }});
    rt.start();
    auto bad = []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("bug");
    };
    // No completion handler is given, so the exception goes to on_uncaught.
    spawn(rt.executor(), bad());
    reported.get_future().get();
    std::promise<void> still_running;
    // There is a single worker, so this runs only if that thread survived the exception.
    asio::post(rt.executor(), [&] { still_running.set_value(); });
    still_running.get_future().get();
    rt.stop();
    rt.join();
    // Read after join(), when no worker is left to report again.
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace vortell::runtime
