// The calls' shared clock and their live outlets (engine/live/): the 20 ms frame clock with the
// speech model's batch (frame_clock.h), the live recogniser's feed (live_feed.h) and the owner's
// live monitor (monitor.h). Sessions register with these; the session room owns the seam (it
// hands each its frames and reads back the answers), so nothing here includes a session.
//
// The engine's 20 ms clock: one thread that, every 20 ms, does the work all calls share and then
// wakes every live session for its 20 ms tick.
//
//   tick: 1. model     the speech model's batch over the windows the sessions handed over
//         2. drain     drainers of per-call queues (live recognition, the live monitor)
//         3. session   each running session is nudged (its inbox wait ends), and takes its tick
//
// Why one clock: with a timer of its own per session (and per drainer), N calls woke the
// runtime's threads N times per frame, each wake-up a switch through the kernel; a third of the
// CPU of a busy machine went there. Here the kernel wakes one thread per frame; the nudges queue
// the sessions' ticks on the runtime back to back, where its threads take them without sleeping
// in between. And the speech model's batch runs before the sessions tick, so the answers of the
// windows a session handed over at its last tick are there for this one.
//
// Jobs run on the clock's thread and must not block; they may run once more after their
// registration is dropped (they must own what they touch). A job returning false is dropped. The
// thread runs at the priority of the thread that starts the clock: start it from the start-up
// thread, not from the runtime's (whose threads have lowered theirs).
//
// A manual clock (tests, benchmarks) has no thread: its owner calls `tick`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/silero.h"
#include "engine/audio/silero_batch.h"

namespace vortell::engine {

class FrameClock {
public:
    static constexpr std::chrono::milliseconds kPeriod{20};
    enum class Phase : std::uint8_t { model, drain, session };

    // A clock ticking on a thread of its own ("vortell-frames").
    static std::shared_ptr<FrameClock> start(std::chrono::milliseconds period = kPeriod);
    // A clock that ticks only when `tick` is called.
    static std::shared_ptr<FrameClock> manual();
    // Stops and joins the thread.
    ~FrameClock();
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;

    struct Job;
    struct State;
    // Keeps a job running; dropping it (or `reset`) stops it.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration() { reset(); }
        void reset();
        // Lets go of the job without stopping it: it runs until it returns false.
        void release() {
            job_.reset();
            clock_.reset();
        }
        explicit operator bool() const { return job_ != nullptr; }

    private:
        friend class FrameClock;
        Registration(std::weak_ptr<FrameClock::State> clock, std::shared_ptr<Job> job)
            : clock_(std::move(clock)), job_(std::move(job)) {}
        std::weak_ptr<FrameClock::State> clock_;
        std::shared_ptr<Job> job_;
    };

    // Runs `job` at every tick in `phase`, until it returns false or the registration goes.
    [[nodiscard]] Registration every_tick(Phase phase, std::function<bool()> job);

    // The batch that judges the windows of every call using `model`, run in the model phase.
    // One per model; made on first use.
    std::shared_ptr<audio::SileroBatch> speech_batch(const std::shared_ptr<const audio::SileroModel>& model);

    // One tick: the jobs of each phase in order. The thread calls it itself; a manual clock's
    // owner calls it. From one thread at a time.
    void tick();
    std::uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

private:
    FrameClock();
    void run(std::chrono::milliseconds period);

    std::shared_ptr<State> state_;
    std::vector<std::shared_ptr<Job>> running_;  // the tick's copy (the tick's thread only)
    std::atomic<std::uint64_t> ticks_{0};

    std::mutex batches_mu_;
    std::map<const audio::SileroModel*, std::pair<std::shared_ptr<audio::SileroBatch>, Registration>>
        batches_;  // GUARDED_BY(batches_mu_)

    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;  // GUARDED_BY(stop_mu_)
    std::thread thread_;
};

}  // namespace vortell::engine
