// The engine's shared 20 ms clock: the order of its work in a tick, the life of a job, and the
// thread that ticks it.
#include "engine/live/frame_clock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

namespace vortell::engine {
namespace {

using namespace std::chrono_literals;
using Phase = FrameClock::Phase;

// Within a tick the speech model's batch goes first, the drainers next and the sessions last, in
// whatever order they registered; a job stops when its registration goes or when it says so, and
// a released registration leaves it running.
TEST(FrameClock, ATickRunsTheModelThenTheDrainersThenTheSessions) {
    auto clock = FrameClock::manual();
    std::vector<std::string> ran;
    auto session = clock->every_tick(Phase::session, [&] {
        ran.push_back("session");
        return true;
    });
    auto drain = clock->every_tick(Phase::drain, [&] {
        ran.push_back("drain");
        return true;
    });
    int once_runs = 0;
    clock->every_tick(Phase::drain, [&] {
                   ++once_runs;
                   return false;  // done after one pass
               })
        .release();
    auto model = clock->every_tick(Phase::model, [&] {
        ran.push_back("model");
        return true;
    });
    clock->tick();
    EXPECT_EQ(ran, (std::vector<std::string>{"model", "drain", "session"}));
    ran.clear();
    drain.reset();
    clock->tick();
    clock->tick();
    EXPECT_EQ(ran, (std::vector<std::string>{"model", "session", "model", "session"}));
    EXPECT_EQ(once_runs, 1);
    EXPECT_EQ(clock->ticks(), 3u);

    // A registration outliving its clock does nothing when it goes.
    auto orphan = clock->every_tick(Phase::session, [] { return true; });
    clock.reset();
    orphan.reset();
}

// A job may drop registrations when it finishes (a drainer owning the call's state): the clock
// holds no lock while it runs jobs.
TEST(FrameClock, AJobMayDropAnotherJobsRegistration) {
    auto clock = FrameClock::manual();
    int other_runs = 0;
    auto other = std::make_shared<FrameClock::Registration>(clock->every_tick(Phase::session, [&] {
        ++other_runs;
        return true;
    }));
    auto first = clock->every_tick(Phase::drain, [other]() mutable {
        other->reset();
        return true;
    });
    clock->tick();
    clock->tick();
    EXPECT_EQ(other_runs, 0);
}

// The clock's own thread ticks every 20 ms (as the waits of a loaded machine allow) and runs the
// jobs there, not on the thread that registered them.
TEST(FrameClock, ItsThreadTicksEvery20Milliseconds) {
    auto clock = FrameClock::start();
    std::atomic<int> runs{0};
    std::atomic<bool> other_thread{false};
    std::string name(16, '\0');
    std::mutex name_mu;
    const auto test_thread = std::this_thread::get_id();
    auto job = clock->every_tick(Phase::session, [&] {
        if (runs.fetch_add(1) == 0) {
            other_thread = std::this_thread::get_id() != test_thread;
            std::lock_guard lock(name_mu);
            ::pthread_getname_np(::pthread_self(), name.data(), name.size());
        }
        return true;
    });
    const auto started = std::chrono::steady_clock::now();
    while (runs < 10 && std::chrono::steady_clock::now() - started < 20s) std::this_thread::sleep_for(5ms);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_GE(runs.load(), 10);
    EXPECT_GE(elapsed, 9 * FrameClock::kPeriod);  // never faster than its period
    EXPECT_TRUE(other_thread);
    std::lock_guard lock(name_mu);
    EXPECT_EQ(std::string(name.c_str()), "vortell-frames");
    job.reset();
    const int after = runs;
    std::this_thread::sleep_for(3 * FrameClock::kPeriod);
    EXPECT_LE(runs.load(), after + 1);  // at most the pass already under way
}

}  // namespace
}  // namespace vortell::engine
