// The engine's shared 20 ms clock: the order of its work in a tick, the life of a job, and the
// thread that ticks it.
#include "engine/live/frame_clock.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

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
    EXPECT_GE(elapsed, 9 * FrameClock::kPeriod - 10ms);  // never faster than its period
    EXPECT_TRUE(other_thread);
    std::lock_guard lock(name_mu);
    EXPECT_EQ(std::string(name.c_str()), "vortell-frames");
    job.reset();
    const int after = runs;
    std::this_thread::sleep_for(3 * FrameClock::kPeriod);
    EXPECT_LE(runs.load(), after + 1);  // at most the pass already under way
}

// A job that throws (here std::bad_alloc on its fifth run, as a drainer whose buffer cannot grow)
// or that burns its thread's CPU past the budget is dropped and its fault handler is told why;
// every other job, and the clock, go on.
TEST(FrameClock, AFailingJobIsDroppedAndItsOwnerToldTheOthersGoOn) {
    auto clock = FrameClock::manual();
    int runs = 0, others = 0;
    std::vector<std::string> faults;
    auto throwing = clock->every_tick(Phase::drain, [&]() -> bool {
        if (++runs == 5) throw std::bad_alloc();
        return true;
    }, [&](const std::string& why) { faults.push_back("throws: " + why); });
    auto other = clock->every_tick(Phase::session, [&] {
        ++others;
        return true;
    }, [&](const std::string& why) { faults.push_back("other: " + why); });
    bool burn = false;
    auto burning = clock->every_pass(Phase::drain, [&](bool) {
        if (burn) {
            // The thread's own CPU past the budget (a busy machine may stretch the wall time).
            auto cpu = [] {
                timespec ts{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            };
            const auto until = cpu() + FrameClock::kJobBudget + 5ms;
            volatile std::uint64_t x = 0;
            while (cpu() < until) x = x + 1;
        }
        return true;
    }, [&](const std::string& why) { faults.push_back("burns: " + why); });
    for (int i = 0; i < 8; ++i) clock->tick();
    EXPECT_EQ(runs, 5);  // not run again after it threw
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("throws: "), std::string::npos);
    EXPECT_NE(faults[0].find("std::bad_alloc"), std::string::npos);
    burn = true;
    clock->tick();
    burn = false;
    clock->tick();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[1].rfind("burns: ", 0), 0u);
    EXPECT_EQ(others, 10);
    EXPECT_EQ(clock->faults(), 2u);
    // A fault handler that throws itself is contained too.
    auto bad = clock->every_tick(Phase::drain, []() -> bool { throw std::runtime_error("x"); },
                                 [](const std::string&) { throw std::runtime_error("y"); });
    clock->tick();
    EXPECT_EQ(others, 11);
}

// A started clock passes several times per frame on each of its lanes, each a thread of its own:
// a job of every pass runs on each of them, a job of every frame once per frame.
TEST(FrameClock, ItsLanesPassSeveralTimesPerFrame) {
    auto clock = FrameClock::start({.lanes = 2});
    ASSERT_EQ(clock->lanes(), 2u);
    std::atomic<int> passes{0}, frames{0}, frame_flags{0};
    std::atomic<std::thread::id> lane0{}, lane1{};
    auto a = clock->every_pass(Phase::session, [&](bool frame) {
        lane0 = std::this_thread::get_id();
        ++passes;
        if (frame) ++frame_flags;
        return true;
    }, {}, 0);
    auto b = clock->every_tick(Phase::session, [&] {
        lane1 = std::this_thread::get_id();
        ++frames;
        return true;
    }, {}, 1);
    // Each lane keeps its own time (a starved machine can hold one back while the other goes on),
    // so wait for both counts, then check the shape: one pass in every kPassesPerFrame starts a
    // frame, whatever the lane's pace.
    constexpr int k = static_cast<int>(FrameClock::kPassesPerFrame);
    const auto started = std::chrono::steady_clock::now();
    while ((frames < 10 || passes < k * 10) && std::chrono::steady_clock::now() - started < 20s)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(frames.load(), 10);
    ASSERT_GE(passes.load(), k * 10);
    a = {};
    const int counted = passes.load(), flagged = frame_flags.load();
    EXPECT_GE(flagged, counted / k - 1);
    EXPECT_LE(flagged, counted / k + 1);
    EXPECT_NE(lane0.load(), lane1.load());
    EXPECT_NE(clock->next_lane(), clock->next_lane());
}

}  // namespace
}  // namespace vortell::engine
