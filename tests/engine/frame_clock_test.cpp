// The engine's shared 20 ms clock: the order of its work in a tick, the life of a job, and the
// thread that ticks it.
#include "engine/live/frame_clock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <gtest/gtest.h>

#include "core/log.h"
#include "engine/written_lines.h"
#include "thread_times.h"
#include "wait.h"

namespace vortell::engine {
namespace {

using namespace std::chrono_literals;
using Phase = FrameClock::Phase;
using std::chrono::steady_clock;
using vortell::test::cpu_wait_of;
using vortell::test::this_thread_tid;

using vortell::test::eventually;

// Where a stuck job waits until the test opens it. Shared: the thread the clock leaves inside the
// job may outlive the test's own frame.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false}, left{false};
    void wait() {
        entered = true;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        left = true;
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        opened = true;
        cv.notify_all();
    }
    bool open_flag() const { return opened.load(); }
    std::atomic<bool> opened{false};
};

long long ms(steady_clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The started clock's watchdog thread (the only one in the process while a test runs).
pid_t watchdog_thread() {
    std::vector<pid_t> found;
    eventually([&] {
        found = vortell::test::threads_named("vortell-watch");
        return found.size() == 1;
    });
    return found.size() == 1 ? found[0] : 0;
}

// When a job ran, noted by the job itself, with what the threads that pass its lane on had waited
// for a CPU by then: the thread it ran on, the one it ran on before (when another) and the
// clock's watchdog. A busy machine may keep any of them from a CPU for a tenth of a second; a gap
// between two runs is measured less those waits.
class Runs {
public:
    explicit Runs(pid_t watchdog) : watchdog_(watchdog) { runs_.reserve(8192); }
    void note() {
        const pid_t tid = this_thread_tid();
        const auto now = steady_clock::now();
        std::lock_guard lock(mu_);
        Run r{now, tid, cpu_wait_of(tid), {}, {}, cpu_wait_of(watchdog_)};
        r.before = runs_.empty() || runs_.back().tid == tid ? r.own : cpu_wait_of(runs_.back().tid);
        // A thread new to the lane waited all of its wait in the gap (it was started for the
        // hand-over); a spare, what it waited since it last ran the job.
        auto& last = last_own_[tid];
        r.since_last = r.own - last;
        last = r.own;
        runs_.push_back(r);
        last_tid_.store(tid);
        noted_.store(runs_.size());
    }
    // Whether the last run noted, after the first `from`, ran on a thread other than `tid`; without
    // the lock, for a job that waits on it: behind a lock that the lane's other thread holds,
    // it would wait as the clock excuses (its holder runnable), not as the fault under test.
    bool last_ran_elsewhere(std::size_t from, pid_t tid) const { return noted_.load() > from && last_tid_.load() != tid; }
    std::size_t noted() const { return noted_.load(); }
    // Marks what the calling thread has waited so far, as a run would without being one: a thread
    // leaving a job it was held in, whose waits there were not the lane's.
    void mark_thread() {
        const pid_t tid = this_thread_tid();
        std::lock_guard lock(mu_);
        last_own_[tid] = cpu_wait_of(tid);
    }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return runs_.size();
    }
    // Where a job began to hold the lane, as the job notes it: when, on which thread, and what
    // that thread and the watchdog had waited for a CPU by then.
    struct Stall {
        steady_clock::time_point at;
        pid_t tid = 0;
        std::chrono::nanoseconds own{}, watchdog{};
    };
    Stall stall_here() const {
        const pid_t tid = this_thread_tid();
        return {steady_clock::now(), tid, cpu_wait_of(tid), cpu_wait_of(watchdog_)};
    }
    // How long after `stall` a run was first noted on another thread (the lane handed on), less
    // what the threads that hand the lane on waited for a CPU meanwhile: the one held (a job that
    // spins loses its lane once it has used its budget of CPU), the watchdog, and the one that
    // took the lane over (since it last ran the job, or all of its wait: it was started for it).
    // None while no run came on another thread.
    std::optional<steady_clock::duration> handed_on(const Stall& stall) const {
        std::lock_guard lock(mu_);
        for (const Run& r : runs_) {
            if (r.at < stall.at || r.tid == stall.tid) continue;
            const auto waited = std::max(r.before - stall.own, std::chrono::nanoseconds(0)) +
                                std::max(r.watchdog - stall.watchdog, std::chrono::nanoseconds(0)) + r.since_last;
            return r.at - stall.at - waited;
        }
        return std::nullopt;
    }
    struct Gap {
        steady_clock::duration wall{};       // the longest by the wall clock
        steady_clock::duration could_run{};  // the longest less the threads' waits
    };
    // The gap between two runs noted from `from` on in which the threads could run longest: the
    // wall time less the waits for a CPU, over the gap, of the thread before it, of the thread
    // after it when it is another (which was started or woken to take the lane over: what it
    // waited since it last ran the job or was marked, if ever) and of the watchdog.
    Gap longest_gap(std::size_t from) const {
        std::lock_guard lock(mu_);
        Gap longest;
        for (std::size_t i = std::max<std::size_t>(from, 1); i < runs_.size(); ++i) {
            const Run &a = runs_[i - 1], &b = runs_[i];
            auto waited = std::max(b.before - a.own, std::chrono::nanoseconds(0)) +
                          std::max(b.watchdog - a.watchdog, std::chrono::nanoseconds(0));
            if (b.tid != a.tid) waited += b.since_last;
            const auto wall = b.at - a.at;
            longest.wall = std::max(longest.wall, wall);
            longest.could_run = std::max<steady_clock::duration>(longest.could_run, wall - waited);
        }
        return longest;
    }

private:
    struct Run {
        steady_clock::time_point at;
        pid_t tid;
        // Waits so far: of this thread (all, and since it last ran the job), of the thread the job
        // ran on before, of the watchdog.
        std::chrono::nanoseconds own, since_last, before, watchdog;
    };
    const pid_t watchdog_;
    mutable std::mutex mu_;
    std::vector<Run> runs_;
    std::atomic<pid_t> last_tid_{0};
    std::atomic<std::size_t> noted_{0};
    std::map<pid_t, std::chrono::nanoseconds> last_own_;
};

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
    auto other = clock->every_tick(Phase::drain, [] { return true; });  // the lane goes on passing
    job.reset();
    const int after = runs;
    const auto ticks = clock->ticks();
    ASSERT_TRUE(eventually([&] { return clock->ticks() >= ticks + 3; }));
    EXPECT_LE(runs.load(), after + 1);  // at most the pass already under way
}

// As the application ships them: a job loses its lane once inside for 20 ms (`kJobBudget`), at
// the watchdog's next look (every 5 ms, `kWatch`).
constexpr auto kShippedBudget = 20ms;
constexpr auto kShippedWatch = 5ms;
// How long the machine may hold a call's job up (a lock's holder kept from a CPU) before the job is
// judged as any other: 2 s (`kHeldUpLimit`).
constexpr auto kShippedHeldUpLimit = 2000ms;
// What of its thread's CPU a call's job may use in one run: 20 ms; three times that in the
// address sanitizer's build, whose allocator alone may take several ms.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kShippedCpuLimit = 60ms;
#else
constexpr auto kShippedCpuLimit = 20ms;
#endif

// A job that throws (here std::bad_alloc on its fifth run, as a drainer whose buffer cannot grow)
// or that burns its thread's CPU past the limit the build ships (5 ms short of it, nothing
// happens) is dropped and its fault handler is told why; every other job, and the clock, go on.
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
    std::chrono::milliseconds burn{0};
    auto burning = clock->every_pass(Phase::drain, [&](bool) {
        if (burn > 0ms) {
            // The thread's own CPU (a busy machine may stretch the wall time).
            auto cpu = [] {
                timespec ts{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            };
            const auto until = cpu() + burn;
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
    burn = kShippedCpuLimit - 5ms;
    clock->tick();
    EXPECT_EQ(faults.size(), 1u) << "dropped below the limit";
    burn = kShippedCpuLimit + 5ms;
    clock->tick();
    burn = 0ms;
    clock->tick();
    ASSERT_EQ(faults.size(), 2u) << "not dropped past " << kShippedCpuLimit.count() << " ms of its thread's CPU";
    EXPECT_EQ(faults[1].rfind("burns: ", 0), 0u);
    EXPECT_EQ(others, 11);
    EXPECT_EQ(clock->faults(), 2u);
    // A fault handler that throws itself is contained too.
    auto bad = clock->every_tick(Phase::drain, []() -> bool { throw std::runtime_error("x"); },
                                 [](const std::string&) { throw std::runtime_error("y"); });
    clock->tick();
    EXPECT_EQ(others, 12);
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

// A job that does not return (stuck in a lock, burning its CPU, or the model stuck or spinning)
// loses its lane while it runs: another thread passes the lane's other jobs on time, the stuck one
// is dropped and its owner told once (the model's batch only waits to come back), one line names
// it and says so; a job merely held up for a while comes back to its lane. The lane is handed on
// once the job has been inside for its budget (of wall time, or of its thread's CPU when it
// spins), at the watchdog's next look: within 20 ms and 5 ms of the stall, less what
// the threads that hand it on waited for a CPU. The other jobs' longest gap, measured the same
// way, is a pass or a frame more (the stuck jobs here are held for well over a quarter of a second).
TEST(FrameClock, AJobThatDoesNotReturnLosesItsLaneWhileItRuns) {
    enum class How { blocks, burns, slow };
    struct Case {
        const char* what;
        Phase phase;
        How how;
        const char* fault;  // the start of the fault's text; none: not dropped
        const char* line;   // what its one line says
    };
    const Case cases[] = {
        {"a call's job blocked in a lock", Phase::session, How::blocks, "nu s-a întors în",
         "„sesiune” a ceasului cadrelor (firul 0) nu s-a întors în"},
        {"a drainer burning its CPU", Phase::drain, How::burns, "a rulat",
         "„golire” a ceasului cadrelor (firul 0) a rulat"},
        {"the model stuck in a lock", Phase::model, How::blocks, nullptr,
         "„model” a ceasului cadrelor (firul 0) nu s-a întors de"},
        {"the model spinning", Phase::model, How::burns, nullptr, "își judecă cadrele pe nivel până răspunde"},
        {"a call's job held up 60 ms", Phase::session, How::slow, nullptr,
         "„sesiune” a ceasului cadrelor (firul 0) s-a întors după"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::TestCapture captured("engine");
        auto clock = FrameClock::start({.lanes = 1});
        const pid_t watchdog = watchdog_thread();
        ASSERT_NE(watchdog, 0);
        auto gate = std::make_shared<Gate>();
        auto before = std::make_shared<Runs>(watchdog), after = std::make_shared<Runs>(watchdog);
        auto stuck_runs = std::make_shared<std::atomic<int>>(0);
        struct Stalled {
            std::mutex mu;
            Runs::Stall at;
        };
        auto stalled = std::make_shared<Stalled>();
        struct Told {
            std::mutex mu;
            std::vector<std::string> why;
            std::atomic<int> n{0};
        };
        auto told = std::make_shared<Told>();
        constexpr int kStuckRun = 5;
        auto a = clock->every_tick(Phase::session, [before] {
            before->note();
            return true;
        });
        auto stuck = clock->every_pass(c.phase, [gate, stuck_runs, stalled, after, how = c.how](bool) {
            if (stuck_runs->fetch_add(1) + 1 != kStuckRun) return true;
            {
                std::lock_guard lock(stalled->mu);
                stalled->at = after->stall_here();
            }
            switch (how) {
            case How::blocks:
                gate->wait();
                break;
            case How::burns: {
                gate->entered = true;
                volatile std::uint64_t x = 0;
                while (!gate->open_flag()) x = x + 1;
                gate->left = true;
                break;
            }
            case How::slow:
                gate->entered = true;
                std::this_thread::sleep_for(60ms);  // the fault under test, not a wait of the test
                gate->left = true;
                break;
            }
            return true;
        }, [told](const std::string& why) {
            std::lock_guard lock(told->mu);
            told->why.push_back(why);
            ++told->n;
        }, 0, "apelul stuck");
        auto b = clock->every_pass(Phase::session, [after](bool) {
            after->note();
            return true;
        });
        ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
        const std::size_t before_at = before->count(), after_at = after->count();
        // Past the point where a stuck job is dropped (`kStuck`), and well past the stall's start.
        ASSERT_TRUE(eventually([&] {
            return after->count() >= after_at + 2 * (FrameClock::kStuck / FrameClock::kPass) &&
                   (c.fault == nullptr || told->n.load() > 0);
        }));
        const auto gap_before = before->longest_gap(before_at > 3 ? before_at - 3 : 0);
        const auto gap_after = after->longest_gap(after_at > 3 ? after_at - 3 : 0);
        const Runs::Gap gap{std::max(gap_before.wall, gap_after.wall),
                            std::max(gap_before.could_run, gap_after.could_run)};
        std::printf("%s: the other jobs' longest gap %lld ms, %lld ms less the waits for a CPU\n", c.what,
                    ms(gap.wall), ms(gap.could_run));
        const auto handed_on = [&] {
            std::lock_guard lock(stalled->mu);
            return after->handed_on(stalled->at);
        }();
        ASSERT_TRUE(handed_on.has_value());
        std::printf("%s: handed on %lld ms after the stall, less the waits for a CPU\n", c.what, ms(*handed_on));
        // The budget, the watchdog's period, and room for a thread to start and the test's reads.
        EXPECT_LT(*handed_on, kShippedBudget + kShippedWatch + 15ms);
        // The same and a frame: the jobs of the frame's pass that the stall held.
        EXPECT_LT(gap.could_run, FrameClock::kPeriod + kShippedBudget + kShippedWatch + 15ms)
            << ms(gap.wall) << " ms by the wall clock";
        EXPECT_EQ(clock->takeovers(), 1u);
        if (c.how == How::slow || c.phase == Phase::model) {
            // It comes back to its lane once it returns.
            if (c.how != How::slow) gate->release();
            EXPECT_TRUE(eventually([&] { return stuck_runs->load() > kStuckRun + 3; }));
        } else {
            gate->release();
            ASSERT_TRUE(eventually([&] { return gate->left.load(); }));
            const auto frames = clock->ticks();
            ASSERT_TRUE(eventually([&] { return clock->ticks() >= frames + 3; }));
            EXPECT_EQ(stuck_runs->load(), kStuckRun);  // dropped: never run again
        }
        // One line names the job and says what became of it: none for the hand-over alone.
        ASSERT_TRUE(vortell::test::lines_written(captured));
        EXPECT_EQ(captured.count("apelul stuck: lucrarea din faza"), 1u);
        EXPECT_EQ(captured.count(c.line), 1u);
        std::lock_guard lock(told->mu);
        if (c.fault != nullptr) {
            ASSERT_EQ(told->why.size(), 1u);  // once, though its thread judged it again on return
            EXPECT_EQ(told->why[0].rfind(c.fault, 0), 0u) << told->why[0];
            EXPECT_EQ(clock->faults(), 1u);
            EXPECT_EQ(captured.count("se oprește, iar apelul se încheie cu eroare; celelalte apeluri ale firului au "
                                     "trecut pe un fir nou"),
                      1u);
        } else {
            EXPECT_TRUE(told->why.empty());
            EXPECT_EQ(clock->faults(), 0u);
        }
    }
}

// A job that blocks a little past its budget on every run (here until its lane was handed on,
// which the watchdog does after 20 ms): a call's job is ended at its `kOverruns`th hand-over (a
// line for its first return, one for its end); the model's batch is never ended and loses its
// lane on every run, and the threads the lane is handed between are reused, not made anew each
// time. The lane's other job keeps its pace.
TEST(FrameClock, AJobHeldUpOnEveryRunIsEndedOrHandedBetweenTheSameThreads) {
    for (const Phase phase : {Phase::session, Phase::model}) {
        const bool model = phase == Phase::model;
        SCOPED_TRACE(model ? "the model's batch" : "a call's job");
        log::TestCapture captured("engine");
        auto clock = FrameClock::start({.lanes = 1});
        const pid_t watchdog = watchdog_thread();
        ASSERT_NE(watchdog, 0);
        auto others = std::make_shared<Runs>(watchdog);
        auto other = clock->every_pass(Phase::session, [others](bool) {
            others->note();
            return true;
        });
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto first = std::make_shared<std::atomic<std::int64_t>>(0);
        auto told = std::make_shared<std::atomic<std::int64_t>>(0);
        auto why = std::make_shared<std::string>();
        auto slow = clock->every_pass(phase, [runs, first, others](bool) {
            if (runs->fetch_add(1) == 0) first->store(steady_clock::now().time_since_epoch().count());
            // The fault under test: held up until the other job ran on another thread, which it
            // does once the lane was taken from this one.
            const std::size_t seen = others->noted();
            while (!others->last_ran_elsewhere(seen, this_thread_tid())) std::this_thread::sleep_for(1ms);
            others->mark_thread();  // from here on its waits may be the lane's again
            return true;
        }, [told, why](const std::string& w) {
            *why = w;
            told->store(steady_clock::now().time_since_epoch().count());
        }, 0, "apelul lent");
        if (!model) {
            ASSERT_TRUE(eventually([&] { return told->load() != 0; }));
            const auto took = steady_clock::duration(told->load() - first->load());
            std::printf("ended %lld ms after its first run\n", ms(took));
            EXPECT_EQ(why->rfind("și-a pierdut firul de 3 ori", 0), 0u) << *why;
            EXPECT_EQ(clock->takeovers(), FrameClock::kOverruns);
            // The hand-overs are the clock's own count. The runs are the test's: a run ends once
            // the other job was noted on another thread, which on a starved machine has also come
            // once for a run that kept its lane (4 runs for 3 hand-overs; the two jobs' notes
            // share a lock and read /proc under it). They show that no run came after the end.
            const int at_end = runs->load();
            EXPECT_GE(at_end, static_cast<int>(FrameClock::kOverruns));
            EXPECT_LE(at_end, static_cast<int>(FrameClock::kOverruns) + 1);
            EXPECT_EQ(clock->faults(), 1u);
            const auto frames = clock->ticks();
            ASSERT_TRUE(eventually([&] { return clock->ticks() >= frames + 5; }));
            EXPECT_EQ(runs->load(), at_end);  // dropped
            // Its first return, then its end.
            ASSERT_TRUE(vortell::test::lines_written(captured));
            EXPECT_EQ(captured.count("apelul lent: lucrarea din faza „sesiune” a ceasului cadrelor (firul 0) s-a întors "
                                     "după"),
                      1u);
            EXPECT_EQ(captured.count("apelul lent: lucrarea din faza „sesiune” a ceasului cadrelor (firul 0) și-a "
                                     "pierdut firul de 3 ori"),
                      1u);
            EXPECT_EQ(captured.count("apelul lent:"), 2u);
        } else {
            ASSERT_TRUE(eventually([&] { return clock->takeovers() >= 15; }));
            EXPECT_EQ(clock->faults(), 0u);
            EXPECT_EQ(told->load(), 0);
            // Each thread the lane was taken from waits as a spare for the next hand-over: the
            // lane's first thread and one more take the lane back from each other. A thread that
            // a busy machine keeps from a CPU on its way back makes one more.
            const auto started = clock->threads_started(), takeovers = clock->takeovers();
            std::printf("%llu threads for %llu hand-overs\n", static_cast<unsigned long long>(started),
                        static_cast<unsigned long long>(takeovers));
            EXPECT_LE(started, takeovers / 2);
            ASSERT_TRUE(vortell::test::lines_written(captured));
            EXPECT_EQ(captured.count("apelul lent: lucrarea din faza „model”"), 1u);  // once per 10 s
        }
        const auto gap = others->longest_gap(3);
        std::printf("the other job's longest gap %lld ms, %lld ms less the waits for a CPU\n", ms(gap.wall),
                    ms(gap.could_run));
        // A pass, the budget after which the lane is handed on, the watchdog's period, and room for
        // a thread to start and the test's reads.
        EXPECT_LT(gap.could_run, FrameClock::kPass + kShippedBudget + kShippedWatch + 15ms)
            << ms(gap.wall) << " ms by the wall clock";
    }
}

// The window as the application ships it (`kOverrunWindow`, 2 s): a call's job that now and then
// loses its lane (held up in a run until the lane was handed on) is ended at its third hand-over
// within any window, though it came back each time, and not for three spread wider. Here once,
// half a window later again, then just past the window after the first (three, not within it:
// the job runs on), then at once a fourth: the last three lie within the window, and the job is
// ended there, its owner told. The test waits out the window's own time between them.
TEST(FrameClock, AJobThatLosesItsLaneThreeTimesWithinTheWindowIsEnded) {
    log::TestCapture captured("engine");
    auto clock = FrameClock::start({.lanes = 1});
    auto passing = clock->every_pass(Phase::drain, [](bool) { return true; });  // the lane's other call
    struct Holds {
        std::atomic<int> asked{0}, over{0}, runs{0};
        std::mutex mu;
        std::vector<std::string> why;
    };
    auto holds = std::make_shared<Holds>();
    FrameClock* c = clock.get();  // outlives every hold: each ends once the lane is handed on
    auto job = clock->every_pass(Phase::session, [holds, c](bool) {
        ++holds->runs;
        if (holds->asked.load() == holds->over.load()) return true;
        // The fault under test: held up until the lane was handed on.
        const auto before = c->takeovers();
        while (c->takeovers() == before) std::this_thread::sleep_for(1ms);
        ++holds->over;
        return true;
    }, [holds](const std::string& why) {
        std::lock_guard lock(holds->mu);
        holds->why.push_back(why);
    }, 0, "apelul lent");
    // The n-th hold, from the job's next run until the lane was handed on and the job returned.
    auto hold = [&](int n) {
        ++holds->asked;
        return eventually([&] { return holds->over.load() == n; });
    };
    auto told = [&] {
        std::lock_guard lock(holds->mu);
        return holds->why;
    };
    constexpr auto kWindow = 2s;  // as the application ships it
    ASSERT_TRUE(hold(1));
    const auto first = steady_clock::now();  // the first hand-over came before this
    std::this_thread::sleep_until(first + std::chrono::milliseconds(kWindow) / 2);
    const auto second_asked = steady_clock::now();
    ASSERT_TRUE(hold(2));
    std::this_thread::sleep_until(first + kWindow + 50ms);
    ASSERT_TRUE(hold(3));
    // Three hand-overs, the first more than a window before the third: the job runs on.
    const int runs = holds->runs.load();
    ASSERT_TRUE(eventually([&] { return holds->runs.load() >= runs + 5; })) << "dropped at the third hand-over";
    EXPECT_TRUE(told().empty());
    ASSERT_TRUE(hold(4));
    ASSERT_TRUE(eventually([&] { return !told().empty(); })) << "not dropped at the fourth hand-over";
    ASSERT_LE(steady_clock::now() - second_asked, kWindow)
        << "the machine held the test back too long for the last three hand-overs to fall within the window";
    EXPECT_EQ(clock->takeovers(), 4u);
    EXPECT_EQ(told(), std::vector<std::string>{"și-a pierdut firul de 3 ori în 2 s (de fiecare dată după peste 20 ms)"});
    EXPECT_EQ(clock->faults(), 1u);
    const int at_end = holds->runs.load();
    const auto frames = clock->ticks();
    ASSERT_TRUE(eventually([&] { return clock->ticks() >= frames + 5; }));
    EXPECT_EQ(holds->runs.load(), at_end);  // dropped: never run again
    ASSERT_TRUE(vortell::test::lines_written(captured));
    EXPECT_EQ(captured.count("apelul lent: lucrarea din faza „sesiune” a ceasului cadrelor (firul 0) și-a pierdut "
                             "firul de 3 ori în 2 s"),
              1u);
}

// A call's job waiting for a lock (a session's inbox, say) is ended only for a fault of its own.
// Held by a thread the machine keeps from a CPU (runnable, but pinned beside a busy loop at the
// lowest priority, using next to none), the job loses its lane each time, once for longer than
// `kStuck` and three times within the window, and keeps its call: the machine held it up. Held by
// a thread stuck elsewhere (asleep on a condition) or by one that spins inside the lock, it is
// ended once `kStuck` has passed, as a job stuck in a lock always was. The machine's excuse is
// bounded: held up by a starved holder past `kHeldUpLimit`, the job is judged as any stuck job
// and ended then (not before).
TEST(FrameClock, AJobBehindALockIsEndedOnlyWhenItsHolderIsStuck) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "a busy loop needs a CPU of its own beside the clock's";
    int busy_cpu = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) busy_cpu = cpu;
    }
    // The starved holder is let go by the test's thread, which gives it back a normal policy first:
    // at the lowest one, beside any busy program, it would not see that it may let go.
    const bool may_restore = [] {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread probe([&] {
            sched_param lowest{};
            ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &lowest);
            tid = this_thread_tid();
            while (!done.load()) std::this_thread::sleep_for(1ms);
        });
        while (tid.load() == 0) std::this_thread::sleep_for(1ms);
        sched_param normal{};
        const bool ok = ::sched_setscheduler(tid.load(), SCHED_OTHER, &normal) == 0;
        done = true;
        probe.join();
        return ok;
    }();
    enum class Holder { starved, asleep, spinning };
    struct Case {
        const char* what;
        Holder holder;
        bool ended;
        std::chrono::milliseconds not_before{0};  // of the job's wait, as the clock names it
    };
    const Case cases[] = {
        {"held by a thread kept from a CPU", Holder::starved, false},
        {"held by a thread asleep elsewhere", Holder::asleep, true},
        {"held by a thread spinning inside it", Holder::spinning, true},
        {"held by a thread kept from a CPU past the limit", Holder::starved, true, kShippedHeldUpLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.holder == Holder::starved && !may_restore) {
            std::printf("skipped: this process may not give a thread back its normal policy\n");
            continue;
        }
        log::TestCapture captured("engine");
        auto clock = FrameClock::start({.lanes = 1});
        const pid_t watchdog = watchdog_thread();
        ASSERT_NE(watchdog, 0);
        struct Shared {
            std::mutex lock;  // the lock the job waits for
            std::atomic<bool> armed{false}, release{false}, locked{false}, stop_busy{false};
            std::atomic<pid_t> holder{0};
            std::atomic<int> runs{0}, waits{0}, returned{0};
            std::mutex told_mu;
            std::vector<std::string> told;
            std::mutex sleep_mu;
            std::condition_variable sleep_cv;
        };
        auto shared = std::make_shared<Shared>();
        auto others = std::make_shared<Runs>(watchdog);
        auto other = clock->every_pass(Phase::session, [others](bool) {
            others->note();
            return true;
        });
        auto job = clock->every_pass(Phase::session, [shared](bool) {
            ++shared->runs;
            if (shared->armed.exchange(false)) {
                ++shared->waits;
                { std::lock_guard wait(shared->lock); }  // the fault under test: waits for the holder
                ++shared->returned;
            }
            return true;
        }, [shared](const std::string& why) {
            std::lock_guard lock(shared->told_mu);
            shared->told.push_back(why);
        }, 0, "apelul așteaptă");
        auto pin_to_busy_cpu = [busy_cpu] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(busy_cpu, &one);
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        };
        // One hold: the holder takes the lock, the job waits for it on its next run, and the hold
        // lasts until `until` holds (then the holder lets go and the job returns). A starved holder
        // shares its CPU with a busy loop meanwhile.
        auto hold = [&](auto until) {
            shared->release = false;
            shared->locked = false;
            shared->stop_busy = false;
            std::thread busy;
            if (c.holder == Holder::starved) {
                busy = std::thread([shared, pin_to_busy_cpu] {
                    pin_to_busy_cpu();
                    while (!shared->stop_busy.load()) {
                    }
                });
            }
            std::thread holder([shared, how = c.holder, pin_to_busy_cpu] {
                std::unique_lock held(shared->lock);
                shared->holder = this_thread_tid();
                if (how == Holder::starved) {
                    pin_to_busy_cpu();
                    sched_param lowest{};
                    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &lowest);
                }
                shared->locked = true;
                if (how == Holder::asleep) {
                    std::unique_lock sleeping(shared->sleep_mu);
                    shared->sleep_cv.wait(sleeping, [&] { return shared->release.load(); });
                } else if (how == Holder::starved) {
                    // Runnable throughout, and giving its CPU back at once whenever it gets one:
                    // it works no more inside the lock than a thread that waits for a CPU.
                    while (!shared->release.load()) ::sched_yield();
                } else {
                    while (!shared->release.load()) {
                    }
                }
            });
            EXPECT_TRUE(eventually([&] { return shared->locked.load(); }));
            const auto handed = clock->takeovers();
            shared->armed = true;
            EXPECT_TRUE(eventually([&] { return clock->takeovers() > handed; })) << "the lane was not handed on";
            const std::size_t passes = others->noted();
            EXPECT_TRUE(eventually([&] { return until(passes); }));
            shared->stop_busy = true;
            if (busy.joinable()) busy.join();
            if (c.holder == Holder::starved) {
                sched_param normal{};
                ::sched_setscheduler(shared->holder.load(), SCHED_OTHER, &normal);
                ::sched_setaffinity(shared->holder.load(), sizeof allowed, &allowed);
            }
            {
                std::lock_guard lock(shared->sleep_mu);
                shared->release = true;
            }
            shared->sleep_cv.notify_all();
            holder.join();
            EXPECT_TRUE(eventually([&] { return shared->returned.load() == shared->waits.load(); }));
        };
        auto told = [&] {
            std::lock_guard lock(shared->told_mu);
            return shared->told;
        };
        // Past `kStuck` by the lane's own passes, or until the job is ended.
        auto past_stuck = [&](std::size_t passes) {
            return others->noted() >= passes + FrameClock::kStuck / FrameClock::kPass + 10 || !told().empty();
        };
        if (c.ended) {
            hold([&](std::size_t) { return !told().empty(); });
            ASSERT_EQ(told().size(), 1u);
            EXPECT_EQ(told()[0].rfind("nu s-a întors în", 0), 0u) << told()[0];
            long long waited_ms = 0;
            EXPECT_EQ(std::sscanf(told()[0].c_str(), "nu s-a întors în %lld ms", &waited_ms), 1) << told()[0];
            EXPECT_GE(waited_ms, c.not_before.count()) << "ended while the machine's excuse held";
            EXPECT_EQ(clock->faults(), 1u);
            ASSERT_TRUE(vortell::test::lines_written(captured));
            EXPECT_EQ(captured.count("apelul așteaptă: lucrarea din faza „sesiune” a ceasului cadrelor (firul 0) nu s-a "
                                     "întors în"),
                      1u);
            const int runs = shared->runs.load();
            const auto frames = clock->ticks();
            ASSERT_TRUE(eventually([&] { return clock->ticks() >= frames + 5; }));
            EXPECT_EQ(shared->runs.load(), runs);  // dropped: never run again
        } else {
            const auto first = steady_clock::now();
            hold(past_stuck);
            // Twice more, each until its hand-over and a few passes: three within the window.
            for (int i = 0; i < 2; ++i) hold([&](std::size_t passes) { return others->noted() >= passes + 3; });
            ASSERT_LE(steady_clock::now() - first, FrameClock::kOverrunWindow)
                << "the machine held the test back too long for the three hand-overs to fall within the window";
            EXPECT_TRUE(told().empty()) << told()[0];
            EXPECT_EQ(clock->faults(), 0u);
            const int runs = shared->runs.load();
            EXPECT_TRUE(eventually([&] { return shared->runs.load() > runs + 3; })) << "its call did not go on";
            EXPECT_GE(clock->takeovers(), 3u);
            ASSERT_TRUE(vortell::test::lines_written(captured));
            EXPECT_EQ(captured.count("apelul așteaptă:"), 1u);  // its first return only
            EXPECT_EQ(captured.count("apelul așteaptă: lucrarea din faza „sesiune” a ceasului cadrelor (firul 0) s-a "
                                     "întors după"),
                      1u);
        }
        EXPECT_EQ(shared->waits.load(), c.ended ? 1 : 3);
    }
}

// Calls' jobs on one lane, each stuck on its first run. The first `kAbandonedGrace` are each
// handed on to a new thread and judged while they run; each further one is handed on too, and
// ended at its hand-over; the lane goes on after every one of them. At `kMaxAbandoned` threads
// left inside jobs the next stuck job still loses the lane but no thread is given it, so the lane
// waits (its calls pace themselves) while that job is judged too. Once the stuck jobs return, a
// thread of theirs goes on with the lane and the last two get stuck in turn. Every one is ended,
// each named in one line, and no more than the bound's threads are ever left inside jobs.
TEST(FrameClock, EveryStuckJobIsEndedAndLoggedAlsoAtTheBound) {
    constexpr int kFirst = static_cast<int>(FrameClock::kMaxAbandoned) + 1;  // stuck before any returns
    constexpr int kJobs = kFirst + 2;
    constexpr int kGrace = static_cast<int>(FrameClock::kAbandonedGrace);
    log::TestCapture captured("engine");
    auto clock = FrameClock::start({.lanes = 1});
    auto first_gate = std::make_shared<Gate>(), last_gate = std::make_shared<Gate>();
    auto told = std::make_shared<std::atomic<int>>(0);
    // The hand-overs the lane had made by each time it passed: it passes on after every one.
    struct Passed {
        std::mutex mu;
        std::set<std::uint64_t> after;
    };
    auto passed = std::make_shared<Passed>();
    FrameClock* c = clock.get();  // the probe's registration goes before the clock
    auto probe = clock->every_pass(Phase::drain, [passed, c](bool) {
        std::lock_guard lock(passed->mu);
        passed->after.insert(c->takeovers());
        return true;
    });
    std::vector<FrameClock::Registration> jobs;
    for (int i = 0; i < kJobs; ++i) {
        auto gate = i < kFirst ? first_gate : last_gate;
        auto ran = std::make_shared<std::atomic<bool>>(false);
        jobs.push_back(clock->every_pass(Phase::session, [gate, ran](bool) {
            if (!ran->exchange(true)) gate->wait();
            return true;
        }, [told](const std::string&) { ++*told; }, 0, fmt::format("apelul {:02}", i)));
    }
    ASSERT_TRUE(eventually([&] { return told->load() == kFirst; }));
    EXPECT_EQ(clock->takeovers(), static_cast<std::uint64_t>(kFirst));
    EXPECT_EQ(clock->threads_started(), 1u + FrameClock::kMaxAbandoned);
    {
        std::lock_guard lock(passed->mu);
        for (int k = 0; k < kFirst; ++k) EXPECT_TRUE(passed->after.contains(k)) << "no pass after hand-over " << k;
        EXPECT_FALSE(passed->after.contains(kFirst)) << "at the bound the lane waits";
    }
    EXPECT_TRUE(eventually([&] { return clock->behind(0); })) << "at the bound the lane waits";
    ASSERT_TRUE(vortell::test::lines_written(captured));
    EXPECT_EQ(captured.count(fmt::format("are {} fire blocate în lucrări și niciunul liber", kFirst)), 1u);
    EXPECT_EQ(captured.count("niciun fir nu a putut prelua firul: apelurile lui se ritmează singure"), 1u);

    first_gate->release();
    ASSERT_TRUE(eventually([&] { return told->load() == kJobs; }));
    EXPECT_EQ(clock->faults(), static_cast<std::uint64_t>(kJobs));
    ASSERT_TRUE(vortell::test::lines_written(captured));
    const auto lines = captured.lines();
    for (int i = 0; i < kJobs; ++i) {
        SCOPED_TRACE(i);
        // Judged while it ran; or, once the grace's threads were left inside jobs before it (the
        // first `kFirst` get stuck in turn, none returning), ended at its hand-over.
        const bool at_once = i >= kGrace && i < kFirst;
        const std::string name = fmt::format("apelul {:02}: lucrarea din faza „sesiune” a ceasului cadrelor (firul 0) "
                                             "nu s-a întors în ",
                                             i);
        const std::string bound = fmt::format(" ms, iar firul are deja {} fire blocate în lucrări; se oprește", i);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) {
                                    return l.find(name) != std::string::npos && l.find(bound) != std::string::npos;
                                }),
                  at_once ? 1 : 0);
        EXPECT_EQ(captured.count(name), 1u);
        EXPECT_EQ(captured.count(fmt::format("apelul {:02}:", i)), 1u);
    }
    last_gate->release();
    // The lane goes on with its threads back (each dropped job returns and is gone).
    const auto frames = clock->ticks();
    auto healthy_runs = std::make_shared<std::atomic<int>>(0);
    auto healthy = clock->every_pass(Phase::session, [healthy_runs](bool) {
        ++*healthy_runs;
        return true;
    });
    ASSERT_TRUE(eventually([&] { return clock->ticks() >= frames + 3 && healthy_runs->load() >= 3; }));
    EXPECT_FALSE(clock->behind(0));
}

// The clock goes without waiting for a job stuck in its lane: whether the lane was handed on or
// not yet, the stuck thread is left to end on its own.
TEST(FrameClock, DestroyingTheClockWhileAJobIsStuckDoesNotHang) {
    for (const bool handed_on : {false, true}) {
        SCOPED_TRACE(handed_on ? "after the lane was handed on" : "before the watchdog saw it");
        auto clock = FrameClock::start({.lanes = 1});
        auto gate = std::make_shared<Gate>();
        auto job = clock->every_pass(Phase::session, [gate](bool) {
            gate->wait();
            return true;
        });
        ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
        if (handed_on) {
            ASSERT_TRUE(eventually([&] { return clock->takeovers() == 1; }));
        }
        // What the destroying thread waits for a CPU meanwhile is the machine's, not the clock's.
        const pid_t self = this_thread_tid();
        const auto waited_before = cpu_wait_of(self);
        const auto started = steady_clock::now();
        job.reset();
        clock.reset();
        const auto took = steady_clock::now() - started, waited = cpu_wait_of(self) - waited_before;
        EXPECT_LT(took - waited, FrameClock::kStuck + 5s) << ms(took) << " ms by the wall clock";
        gate->release();
        EXPECT_TRUE(eventually([&] { return gate->left.load(); }));
    }
}

// A pass that runs long (here its calls' jobs, each a few milliseconds, add up to 150 ms once, or
// to 100 ms on three passes in a row) makes the lane late as a late wake-up does: one episode, one
// late line with how late, and one line when it is on time again with how long it was late. (A
// busy machine may add episodes of its own before or after: each has its two lines too.)
TEST(FrameClock, ALaneLateInsideItsPassesIsLoggedOncePerEpisodeWithHowLate) {
    struct Case {
        int passes;
        int jobs;  // of 5 ms each
        long long late_at_least_ms, episode_at_least_ms;
    };
    for (const auto& c : {Case{1, 30, 100, 120}, Case{3, 20, 60, 250}}) {
        SCOPED_TRACE(testing::Message() << c.passes << " slow passes of " << c.jobs * 5 << " ms");
        log::TestCapture captured("engine");
        auto clock = FrameClock::start({.lanes = 1});
        auto slow = std::make_shared<std::atomic<int>>(0);
        auto this_pass = std::make_shared<std::atomic<bool>>(false);
        auto head = clock->every_pass(Phase::drain, [slow, this_pass](bool) {
            const int left = slow->load();
            this_pass->store(left > 0);
            if (left > 0) slow->store(left - 1);
            return true;
        });
        std::vector<FrameClock::Registration> jobs;
        for (int i = 0; i < c.jobs; ++i) {
            jobs.push_back(clock->every_pass(Phase::session, [this_pass](bool) {
                if (this_pass->load()) std::this_thread::sleep_for(5ms);  // the slow call under test
                return true;
            }));
        }
        ASSERT_TRUE(eventually([&] { return clock->ticks() >= 5; }));
        // The episodes logged, in order: how late each began, and how long it lasted (-1: not over).
        const std::regex late_re("întârzie cu (\\d+) ms"), episode_re("la timp \\(a întârziat (\\d+) ms\\)");
        auto episodes = [&] {
            std::vector<std::pair<long long, long long>> out;
            std::smatch m;
            for (const auto& line : captured.lines()) {
                if (std::regex_search(line, m, late_re)) {
                    EXPECT_TRUE(out.empty() || out.back().second >= 0) << "a second late line in one episode";
                    out.emplace_back(std::stoll(m[1]), -1);
                } else if (std::regex_search(line, m, episode_re)) {
                    EXPECT_TRUE(!out.empty() && out.back().second < 0) << "an on-time line without a late one";
                    if (!out.empty()) out.back().second = std::stoll(m[1]);
                }
            }
            return out;
        };
        ASSERT_TRUE(vortell::test::lines_written(captured));
        const auto earlier = episodes();
        // An episode the machine began that is not over yet takes the slow passes in.
        const bool open = !earlier.empty() && earlier.back().second < 0;
        const std::size_t from = earlier.size() - (open ? 1 : 0);
        slow->store(c.passes);
        // The slow passes' episode: late by their time at once (unless the machine's took them
        // in), and over once they are.
        auto theirs = [&](const std::vector<std::pair<long long, long long>>& all) {
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i].second >= 0 && (all[i].first >= c.late_at_least_ms || (open && i == from))) return i;
            }
            return all.size();
        };
        ASSERT_TRUE(eventually([&] {
            const auto all = episodes();
            return theirs(all) < all.size();
        }));
        const auto all = episodes();
        EXPECT_GE(all[theirs(all)].second, c.episode_at_least_ms);
        EXPECT_EQ(clock->faults(), 0u);
    }
}

// A lane's own lines never wait for the log's outputs: while another thread holds them (as the
// log's rewrite in place does, `log::while_outputs_held`), a lane that falls late says so and goes
// on passing; the line reaches the outputs once they are free. A lane that wrote its line itself
// would wait there, and every call of the lane with it.
TEST(FrameClock, ALaneNeverWaitsForTheLogsOutputs) {
    log::TestCapture captured("engine");
    auto clock = FrameClock::start({.lanes = 1});
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto slow = std::make_shared<std::atomic<bool>>(false);
    auto this_pass = std::make_shared<std::atomic<bool>>(false);
    auto head = clock->every_pass(Phase::drain, [passes, slow, this_pass](bool) {
        ++*passes;
        this_pass->store(slow->exchange(false));
        return true;
    });
    // One pass of 60 ms in jobs of 5 ms, each far inside its budget: the lane is late by it.
    std::vector<FrameClock::Registration> jobs;
    for (int i = 0; i < 12; ++i) {
        jobs.push_back(clock->every_pass(Phase::session, [this_pass](bool) {
            if (this_pass->load()) std::this_thread::sleep_for(5ms);  // the slow call, not a wait of the test
            return true;
        }));
    }
    ASSERT_TRUE(eventually([&] { return clock->ticks() >= 5; }));
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false, release = false;
    };
    auto hold = std::make_shared<Hold>();
    std::thread holder([hold] {
        log::while_outputs_held([&] {
            std::unique_lock lock(hold->mu);
            hold->held = true;
            hold->cv.notify_all();
            hold->cv.wait_for(lock, vortell::test::kEventually, [&] { return hold->release; });
            return false;
        });
    });
    {
        std::unique_lock lock(hold->mu);
        ASSERT_TRUE(hold->cv.wait_for(lock, vortell::test::kEventually, [&] { return hold->held; }));
    }
    const int before = passes->load();
    slow->store(true);
    // The slow pass, then a frame's worth of passes after it, all while the outputs are held.
    const bool went_on = eventually([&] { return !slow->load() && passes->load() >= before + 10; });
    {
        std::lock_guard lock(hold->mu);
        hold->release = true;
    }
    hold->cv.notify_all();
    holder.join();
    EXPECT_TRUE(went_on) << "the lane stopped while the log's outputs were held (" << passes->load() - before
                         << " passes)";
    EXPECT_TRUE(eventually([&] { return captured.has("motor: ceasul cadrelor (firul 0) întârzie cu"); }));
    EXPECT_EQ(clock->faults(), 0u);
}

// A call's job that returns within its budget but takes most of every pass (12 ms of a 10 ms
// pass, sleeping) keeps its lane late, which no late episode shows (the passes go on from where
// they are once a frame behind): after a second of it one line names the job, once, and it goes
// on running (its call is not ended). The model's batch doing the same is every call's work, not a
// call's fault: it is not named.
TEST(FrameClock, ACallsJobThatKeepsItsLaneOverItsPeriodIsNamedOnce) {
    for (const Phase phase : {Phase::drain, Phase::model}) {
        const bool model = phase == Phase::model;
        SCOPED_TRACE(model ? "the model's batch" : "a call's job");
        log::TestCapture captured("engine");
        auto clock = FrameClock::start({.lanes = 1});
        auto call = clock->every_pass(Phase::session, [](bool) { return true; });
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto slow = clock->every_pass(phase, [runs](bool) {
            ++*runs;
            std::this_thread::sleep_for(12ms);  // the fault under test, not a wait of the test
            return true;
        }, [](const std::string&) { ADD_FAILURE() << "ended"; }, 0, "apelul lent");
        const std::string line = fmt::format("apelul lent: lucrarea din faza „{}” a ceasului cadrelor (firul 0) ține "
                                             "firul în urmă de ",
                                             model ? "model" : "golire");
        // Past a second of it, and a second more once it was named.
        const auto frames = clock->ticks();
        const auto enough = 2 * FrameClock::kKeptLate / FrameClock::kPeriod;
        if (!model) {
            ASSERT_TRUE(eventually([&] { return captured.has(line); }));
        }
        const auto named_at = clock->ticks();
        ASSERT_TRUE(eventually([&] {
            return clock->ticks() >= std::max<std::uint64_t>(frames + enough, named_at + enough / 2);
        }));
        ASSERT_TRUE(vortell::test::lines_written(captured));
        EXPECT_EQ(captured.count(line), model ? 0u : 1u);
        EXPECT_EQ(captured.count("ține firul în urmă"), model ? 0u : 1u);
        EXPECT_EQ(clock->faults(), 0u);
        EXPECT_GT(runs->load(), static_cast<int>(enough));
    }
}

// The speech model's batch may work longer in a pass that judges more windows (200 talking calls,
// or a catch-up after a late lane): 60 ms of CPU in a pass that said it judges 400 windows keeps
// its lane; the same work unsaid is past a job's budget and loses it.
TEST(FrameClock, AModelPassWithMoreWindowsMayWorkLonger) {
    for (const bool said : {true, false}) {
        SCOPED_TRACE(said ? "400 windows said" : "nothing said");
        auto clock = FrameClock::start({.lanes = 1});
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto worked = std::make_shared<std::atomic<bool>>(false);
        auto call = clock->every_pass(Phase::session, [](bool) { return true; });  // the model runs for calls
        auto model = clock->every_pass(Phase::model, [runs, worked, said](bool) {
            if (runs->fetch_add(1) + 1 != 5) return true;
            if (said) FrameClock::allow_for_windows(400);
            auto cpu = [] {
                timespec ts{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            };
            const auto until = cpu() + 60ms;
            volatile std::uint64_t x = 0;
            while (cpu() < until) x = x + 1;
            worked->store(true);
            return true;
        }, {}, 0, "modelul de vorbire");
        ASSERT_TRUE(eventually([&] { return worked->load() && runs->load() > 8; }));
        EXPECT_EQ(clock->takeovers(), said ? 0u : 1u);
        EXPECT_EQ(clock->faults(), 0u);
    }
}

}  // namespace
}  // namespace vortell::engine
