#include "platform/runtime/thread_priority.h"

#include <cerrno>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/runtime/runtime.h"

namespace vortell::runtime {
namespace {

namespace asio = boost::asio;

int this_thread_nice() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// Where the nice value is read on a thread of its own, so the test's own thread keeps its value.
template <class F>
int nice_after_on_new_thread(F f) {
    int out = -100;
    std::thread([&] {
        f();
        out = this_thread_nice();
    }).join();
    return out;
}

TEST(ThreadPriority, LoweringTouchesOnlyTheCallingThreadAndNeverRaisesItBack) {
    const int mine = this_thread_nice();
    if (mine > 10) GTEST_SKIP() << "the test already runs at nice " << mine;
    EXPECT_EQ(nice_after_on_new_thread([] { lower_this_thread_priority(10); }), 10);
    EXPECT_EQ(nice_after_on_new_thread([] {
                  lower_this_thread_priority(10);
                  lower_this_thread_priority(3);  // lower than now: kept at 10
              }),
              10);
    EXPECT_EQ(nice_after_on_new_thread([] { lower_this_thread_priority(40); }), 19);
    // The process and the calling thread are untouched.
    EXPECT_EQ(this_thread_nice(), mine);
}

TEST(ThreadPriority, FavouringWakeupsKeepsTheThreadRunnableAtItsNiceValue) {
    // Whether it got real-time scheduling or a short slice depends on the rights and the kernel;
    // either way it must not have lowered itself, and the thread runs on.
    const int mine = this_thread_nice();
    EXPECT_EQ(nice_after_on_new_thread([] { favour_this_thread_wakeups(); }), mine);
}

TEST(ThreadPriority, RuntimeThreadsYieldToTheThreadThatStartedThem) {
    const int mine = this_thread_nice();
    if (mine >= kWorkerNice) GTEST_SKIP() << "the test already runs at nice " << mine;
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 3});
    rt.start();
    auto on = [](auto& executor) {
        std::promise<int> nice;
        auto got = nice.get_future();
        asio::post(executor, [&] { nice.set_value(this_thread_nice()); });
        return got.get();
    };
    EXPECT_EQ(on(rt.context()), kWorkerNice);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(on(rt.blocking_pool()), kBlockingNice);
    EXPECT_EQ(this_thread_nice(), mine);
    rt.stop();
    rt.join();
}

}  // namespace
}  // namespace vortell::runtime
