#include "platform/runtime/thread_priority.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sched.h>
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

// The workers run the calls' sessions and hold the locks the frame clock's wake-ups take: never
// below an ordinary program, nor is a call's set-up, which every new call waits for, nor the long
// work calls wait for (the prepare pool). The blocking pool, which no frame waits for, yields.
TEST(ThreadPriority, RuntimeWorkersKeepANormalPriorityAndThePoolYields) {
    const int mine = this_thread_nice();
    if (mine != 0) GTEST_SKIP() << "the test already runs at nice " << mine;
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 3});
    rt.start();
    auto on = [](auto& executor) {
        std::promise<int> nice;
        auto got = nice.get_future();
        asio::post(executor, [&] { nice.set_value(this_thread_nice()); });
        return got.get();
    };
    EXPECT_EQ(on(rt.context()), 0) << "a worker runs below an ordinary program";
    for (int i = 0; i < 6; ++i) EXPECT_EQ(on(rt.blocking_pool()), kBlockingNice);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(on(rt.call_setup_pool()), 0) << "a call's set-up runs below an ordinary program";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(on(rt.prepare_pool()), 0) << "the long work calls wait for runs below an ordinary program";
    EXPECT_EQ(this_thread_nice(), mine);
    rt.stop();
    rt.join();
}

// A process kept to a few CPUs (taskset, a container's cpuset) gets a worker per CPU it may use,
// between 2 and 4, however many the machine has: more would only take turns on the same CPUs.
TEST(ThreadPriority, RuntimeWorkersFollowTheCpusTheProcessMayUse) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    for (const int want : {1, 3}) {
        SCOPED_TRACE(want);
        cpu_set_t some;
        CPU_ZERO(&some);
        int n = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && n < want; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &some);
                ++n;
            }
        if (n < want) GTEST_SKIP() << "the test may use " << n << " CPUs";
        unsigned workers = 0;
        // On a thread of its own, whose affinity the runtime reads: the test's keeps all CPUs.
        std::thread([&] {
            ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
            Runtime rt(RuntimeOptions{.blocking_threads = 2});
            workers = rt.worker_threads();
        }).join();
        EXPECT_EQ(workers, std::clamp(static_cast<unsigned>(want), 2u, 4u));
    }
}

}  // namespace
}  // namespace vortell::runtime
