// The retention task's timing: a pass at once, then one per period, one more when asked, never
// two at the same time, and a failing pass does not stop the task; one that stopped part-way
// tells what it deleted all the same.
#include "retention/loop.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "wait.h"

namespace vortell::retention {
namespace {

using namespace std::chrono_literals;

using vortell::test::eventually;

TEST(RetentionLoop, RunsAtOnceThenEveryPeriodAndWhenAsked) {
    // Declared before the runtime: a pass still on the blocking pool at the end finds them.
    std::atomic<int> passes{0}, running{0}, overlaps{0}, changed{0};
    runtime::RuntimeOptions ro;
    ro.worker_threads = 2;
    ro.blocking_threads = 4;
    runtime::Runtime rt(ro);
    rt.start();
    auto pass = [&]() -> PassMade {
        if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::sleep_for(20ms);
        running.fetch_sub(1);
        const int n = passes.fetch_add(1) + 1;
        const AppError stopped = AppError::make(ErrorCode::db, "locked");
        if (n == 2) return {0, stopped};  // logged; the task goes on
        if (n == 3) return {2, stopped};  // stopped part-way: what it deleted is told
        return {n == 1 ? 1u : 0u, std::nullopt};
    };
    {
        // An hour's period: only the first pass and the asked ones run within the test.
        auto loop = Loop::spawn(rt, pass, [&] { changed.fetch_add(1); }, 1h);
        ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));
        EXPECT_EQ(changed.load(), 1);  // the first pass deleted a call
        for (int i = 0; i < 3; ++i) loop->run_soon();
        ASSERT_TRUE(eventually([&] { return passes.load() == 4; }));
        EXPECT_EQ(changed.load(), 2);  // the one that stopped after deleting calls; the others deleted nothing
    }
    {
        passes = 10;
        auto loop = Loop::spawn(rt, pass, {}, 30ms);
        ASSERT_TRUE(eventually([&] { return passes.load() >= 14; }));
    }
    EXPECT_EQ(overlaps.load(), 0);
    rt.stop();
    rt.join();
}

}  // namespace
}  // namespace vortell::retention
