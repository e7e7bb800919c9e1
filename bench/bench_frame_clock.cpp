// The frame clock's watch on its real threads, as figures (the tests bound these against what
// their threads could run; here they are the wall clock's, on whatever the machine gives):
// - how long a lane's other job waits when one job does not return (blocked in a lock, burning
//   its CPU, the model's batch spinning): its longest gap between two runs;
// - how soon a call's job held up past its budget on every run is ended;
// - what a lane past the grace of stuck threads costs its other job at each further stuck job;
// - a call's job taking 18 ms of every 10 ms pass: the lane's passes per second, and how soon
//   the log names it.
// Each iteration runs a fresh clock of one lane; the time reported is the figure itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "engine/live/frame_clock.h"
#include "smoke.h"

namespace {

using namespace std::chrono_literals;
using vortell::engine::FrameClock;
using Phase = FrameClock::Phase;
using std::chrono::steady_clock;

double ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = 20s) {
    const auto until = steady_clock::now() + limit;
    while (!done()) {
        if (steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A job's runs, noted by the job: the longest gap between two of them from a point on.
struct Runs {
    std::mutex mu;
    std::vector<steady_clock::time_point> at;
    void note() {
        std::lock_guard lock(mu);
        at.push_back(steady_clock::now());
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return at.size();
    }
    steady_clock::duration longest_gap(std::size_t from) {
        std::lock_guard lock(mu);
        steady_clock::duration longest{};
        for (std::size_t i = std::max<std::size_t>(from, 1); i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
        return longest;
    }
};

// Where a stuck job waits until it is let go (shared: its thread may outlive the clock).
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    void wait() {
        ++entered;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// The other job's longest gap while one job (of `phase`, blocking or burning its CPU) does not
// return for well over a quarter of a second.
void stall(benchmark::State& state, Phase phase, bool burns) {
    vortell::log::TestCapture quiet("engine");
    double worst = 0, sum = 0;
    for (auto _ : state) {
        auto clock = FrameClock::start({.lanes = 1});
        auto gate = std::make_shared<Gate>();
        auto others = std::make_shared<Runs>();
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto other = clock->every_pass(Phase::session, [others](bool) {
            others->note();
            return true;
        });
        auto stuck = clock->every_pass(phase, [gate, runs, burns](bool) {
            if (++*runs != 5) return true;
            if (!burns) {
                gate->wait();
                return true;
            }
            ++gate->entered;
            volatile std::uint64_t x = 0;
            while (true) {
                {
                    std::lock_guard lock(gate->mu);
                    if (gate->open) break;
                }
                for (int i = 0; i < 10000; ++i) x = x + 1;
            }
            return true;
        }, [](const std::string&) {}, 0, "apelul de măsurat");
        wait_for([&] { return gate->entered.load() > 0; });
        const auto from = others->count();
        wait_for([&] { return others->count() >= from + 2 * (FrameClock::kStuck / FrameClock::kPass); });
        const double gap = ms(others->longest_gap(from > 3 ? from - 3 : 0));
        gate->release();
        wait_for([&] { return runs->load() > 6 || clock->faults() > 0; }, 2s);
        state.SetIterationTime(gap / 1000.0);
        worst = std::max(worst, gap);
        sum += gap;
    }
    state.counters["gap_ms"] = sum / static_cast<double>(state.iterations());
    state.counters["worst_gap_ms"] = worst;
}
void BM_StallBlockedCallJob(benchmark::State& state) { stall(state, Phase::session, false); }
void BM_StallBurningDrainer(benchmark::State& state) { stall(state, Phase::drain, true); }
void BM_StallSpinningModel(benchmark::State& state) { stall(state, Phase::model, true); }
BENCHMARK(BM_StallBlockedCallJob)->UseManualTime()->Iterations(vortell::bench::iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StallBurningDrainer)->UseManualTime()->Iterations(vortell::bench::iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StallSpinningModel)->UseManualTime()->Iterations(vortell::bench::iterations(5))->Unit(benchmark::kMillisecond);

// A call's job held up 30 ms on every run (the watchdog hands the lane on after 20): from its first
// run to its end, after `kOverruns` hand-overs.
void BM_EndAJobHeldUpOnEveryRun(benchmark::State& state) {
    vortell::log::TestCapture quiet("engine");
    for (auto _ : state) {
        auto clock = FrameClock::start({.lanes = 1});
        auto first = std::make_shared<std::atomic<std::int64_t>>(0), told = std::make_shared<std::atomic<std::int64_t>>(0);
        auto other = clock->every_pass(Phase::session, [](bool) { return true; });
        auto slow = clock->every_pass(Phase::session, [first](bool) {
            std::int64_t none = 0;
            first->compare_exchange_strong(none, steady_clock::now().time_since_epoch().count());
            std::this_thread::sleep_for(30ms);
            return true;
        }, [told](const std::string&) { told->store(steady_clock::now().time_since_epoch().count()); }, 0, "apelul lent");
        wait_for([&] { return told->load() != 0; });
        state.SetIterationTime(std::chrono::duration<double>(steady_clock::duration(told->load() - first->load())).count());
        state.counters["takeovers"] = static_cast<double>(clock->takeovers());
    }
}
BENCHMARK(BM_EndAJobHeldUpOnEveryRun)->UseManualTime()->Iterations(vortell::bench::iterations(5))->Unit(benchmark::kMillisecond);

// Stuck calls' jobs on one lane, two past the grace (`kAbandonedGrace`): the other job's longest
// gap from the grace's hand-over on, as the lane is handed on at each further one.
void BM_StuckJobsPastTheGrace(benchmark::State& state) {
    vortell::log::TestCapture quiet("engine", 64);
    constexpr int kStuck = static_cast<int>(FrameClock::kAbandonedGrace) + 2;
    double worst = 0;
    for (auto _ : state) {
        auto clock = FrameClock::start({.lanes = 1});
        auto gate = std::make_shared<Gate>();
        auto others = std::make_shared<Runs>();
        auto told = std::make_shared<std::atomic<int>>(0);
        auto other = clock->every_pass(Phase::drain, [others](bool) {
            others->note();
            return true;
        });
        std::vector<FrameClock::Registration> jobs;
        std::size_t from = 0;
        for (int i = 0; i < kStuck; ++i) {
            if (i == static_cast<int>(FrameClock::kAbandonedGrace)) {
                wait_for([&] { return gate->entered.load() == i; });
                from = others->count();
            }
            auto ran = std::make_shared<std::atomic<bool>>(false);
            jobs.push_back(clock->every_pass(Phase::session, [gate, ran](bool) {
                if (!ran->exchange(true)) gate->wait();
                return true;
            }, [told](const std::string&) { ++*told; }, 0, "apelul blocat"));
        }
        wait_for([&] { return told->load() == kStuck; });
        const auto after = others->count();
        wait_for([&] { return others->count() >= after + 5; });
        const double gap = ms(others->longest_gap(from));
        state.SetIterationTime(gap / 1000.0);
        worst = std::max(worst, gap);
        state.counters["threads"] = static_cast<double>(clock->threads_started());
        gate->release();
        jobs.clear();
    }
    state.counters["worst_gap_ms"] = worst;
}
BENCHMARK(BM_StuckJobsPastTheGrace)->UseManualTime()->Iterations(vortell::bench::iterations(3))->Unit(benchmark::kMillisecond);

// A call's job that takes 18 ms of every pass (under its 20 ms budget): the lane's passes per
// second meanwhile (100 on time), and how long until one line names the job.
void BM_JobKeepingItsLaneLate(benchmark::State& state) {
    for (auto _ : state) {
        vortell::log::TestCapture captured("engine");
        auto clock = FrameClock::start({.lanes = 1});
        auto passes = std::make_shared<std::atomic<int>>(0);
        auto count = clock->every_pass(Phase::drain, [passes](bool) {
            ++*passes;
            return true;
        });
        auto slow = clock->every_pass(Phase::session, [](bool) {
            const auto until = steady_clock::now() + 18ms;
            while (steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            return true;
        }, [](const std::string&) {}, 0, "apelul lent");
        const auto started = steady_clock::now();
        const int passes_at = passes->load();
        wait_for([&] { return captured.has("ține firul în urmă"); });
        const auto named = steady_clock::now() - started;
        const double seconds = std::chrono::duration<double>(named).count();
        state.SetIterationTime(seconds);
        state.counters["passes_per_s"] = (passes->load() - passes_at) / seconds;
        state.counters["faults"] = static_cast<double>(clock->faults());
    }
}
BENCHMARK(BM_JobKeepingItsLaneLate)->UseManualTime()->Iterations(vortell::bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace
