// A drainer that the frame clock ticks while its work runs on the runtime: the lane's thread only
// looks and wakes it, so a drain stuck in its stream or failing holds no lane, and still ends its
// own call.
#include "engine/live/ticked_task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include "core/log.h"
#include "engine/ticking_support.h"
#include "engine/written_lines.h"
#include "platform/runtime/clock.h"
#include "wait.h"

namespace vortell::engine {
namespace ticked_task_test {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using vortell::test::eventually;

using Runtime = test::TwoThreadRuntime;
using test::Ticker;

struct Told {
    std::mutex mu;
    std::vector<std::string> why;
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return why;
    }
};

// Three drainers on one lane: one whose work gets stuck on its third run (its stream's lock held
// by a thread that never lets go), one whose work throws on its third, one that keeps working.
// The stuck one's call is ended once its work has not returned in `kStuck`, one line names it,
// and it is not run again once it returns; the failing one's call is ended with why; the third
// goes on being woken every frame; the lane itself never lost its thread (no hand-over), and no
// work ran on it.
TEST(TickedTask, AStuckOrFailingDrainEndsOnlyItsCallAndNeverHoldsTheLane) {
    log::TestCapture captured("engine");
    Runtime rt;  // outlives the clock, whose jobs hold channels on it
    auto clock = FrameClock::start({.lanes = 1});
    std::mutex stream_lock;  // the stuck stream's, held by a thread that never lets go until the end
    std::unique_lock held(stream_lock);
    struct Counts {
        std::atomic<int> stuck{0}, failing{0}, healthy{0};
        std::atomic<bool> on_lane{false};
    };
    auto counts = std::make_shared<Counts>();
    auto told_stuck = std::make_shared<Told>(), told_failing = std::make_shared<Told>();
    auto tell = [](std::shared_ptr<Told> t) {
        return [t](const std::string& why) {
            std::lock_guard lock(t->mu);
            t->why.push_back(why);
        };
    };
    auto not_on_lane = [counts] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name) == "vortell-frames") counts->on_lane = true;
    };
    run_on_ticks(*clock, rt.io.get_executor(), runtime::system_clock(), 0, "apelul blocat", tell(told_stuck),
                 [] { return true; }, [counts, not_on_lane, &stream_lock] {
                     not_on_lane();
                     if (++counts->stuck == 3) std::lock_guard lock(stream_lock);
                     return true;
                 });
    run_on_ticks(*clock, rt.io.get_executor(), runtime::system_clock(), 0, "apelul stricat", tell(told_failing),
                 [] { return true; }, [counts, not_on_lane] {
                     not_on_lane();
                     if (++counts->failing == 3) throw std::bad_alloc();
                     return true;
                 });
    run_on_ticks(*clock, rt.io.get_executor(), runtime::system_clock(), 0, {}, {}, [] { return true; },
                 [counts, not_on_lane] {
                     not_on_lane();
                     ++counts->healthy;
                     return true;
                 });
    ASSERT_TRUE(eventually([&] { return !told_stuck->all().empty() && !told_failing->all().empty(); }));
    const int healthy = counts->healthy.load();
    ASSERT_TRUE(eventually([&] { return counts->healthy.load() >= healthy + 5; })) << "the healthy drainer stopped";
    EXPECT_EQ(told_stuck->all().size(), 1u);
    EXPECT_EQ(told_stuck->all()[0].rfind("nu s-a întors în", 0), 0u) << told_stuck->all()[0];
    EXPECT_EQ(told_failing->all(), std::vector<std::string>{"a aruncat: std::bad_alloc"});
    EXPECT_EQ(counts->failing.load(), 3);
    EXPECT_EQ(clock->faults(), 1u);  // the stuck one's lane job; the failing one ended on its own
    EXPECT_EQ(clock->takeovers(), 0u);
    EXPECT_FALSE(counts->on_lane.load());
    ASSERT_TRUE(vortell::test::lines_written(captured));
    EXPECT_EQ(captured.count("apelul blocat: lucrarea din faza „golire” a ceasului cadrelor (firul 0) nu s-a întors în"),
              1u);
    EXPECT_EQ(captured.count("apelul stricat: golirea a aruncat: std::bad_alloc; se oprește, iar apelul se încheie cu eroare"),
              1u);
    held.unlock();
    const int frames = static_cast<int>(clock->ticks());
    ASSERT_TRUE(eventually([&] { return static_cast<int>(clock->ticks()) >= frames + 5; }));
    EXPECT_EQ(counts->stuck.load(), 3) << "run again after it was judged stuck";
}

// The clock may nudge a drainer the moment its job is registered (here a manual clock ticked as
// fast as it goes, as a busy machine's clock thread may run between any two steps): still its
// work first runs after `run_on_ticks` returned, never inside it on the calling thread, whose
// locks the work may need.
TEST(TickedTask, TheWorkNeverRunsInsideTheCallThatStartsIt) {
    Runtime rt;
    auto clock = FrameClock::manual();
    Ticker ticker(clock);
    for (int i = 0; i < 200; ++i) {
        // Whether the work ran on the starting thread while it was inside the call (the other
        // runtime thread may well run it before the call has returned).
        struct Seen {
            std::thread::id caller;
            bool in_call = false;  // the caller's thread's alone
            std::atomic<bool> ran{false}, inside{false};
        };
        auto seen = std::make_shared<Seen>();
        boost::asio::post(rt.io, [&clock, &rt, seen] {
            seen->caller = std::this_thread::get_id();
            seen->in_call = true;
            run_on_ticks(*clock, rt.io.get_executor(), runtime::system_clock(), 0, {}, {}, [] { return true; }, [seen] {
                if (std::this_thread::get_id() == seen->caller && seen->in_call) seen->inside = true;
                seen->ran = true;
                return false;
            });
            seen->in_call = false;
        });
        ASSERT_TRUE(eventually([&] { return seen->ran.load(); }));
        ASSERT_FALSE(seen->inside.load()) << "the work ran inside run_on_ticks, start " << i;
    }
}

}  // namespace ticked_task_test
}  // namespace vortell::engine
