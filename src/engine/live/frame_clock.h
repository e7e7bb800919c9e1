// The calls' shared clock and their live outlets (engine/live/): the 20 ms frame clock with the
// speech model's batch (frame_clock.h), the live recogniser's feed (live_feed.h) and the owner's
// live monitor (monitor.h). Sessions register with these; the session room owns the seam (it
// hands each its frames and reads back the answers), so nothing here includes a session.
//
// The engine's clock: a few threads ("lanes") that do the work all calls share, each for its own
// share of the calls, and wake their sessions.
//
//   pass (every 10 ms): 1. model    the speech model's batch over the windows its sessions handed over
//                       2. drain    drainers of per-call queues, on the pass that starts a 20 ms
//                                   frame: live recognition's; the live monitor's is woken (its work,
//                                   which locks, runs on the runtime: ticked_task.h)
//                       3. session  sessions are nudged (their inbox wait ends): those with caller
//                                   audio waiting or new model answers, and all of them once a frame
//
// No job waits for a lock another thread of the application may hold: a lane's thread waiting
// behind a runtime thread that a busy machine keeps from a CPU (a sender preempted inside the
// inbox's lock) held every call of the lane, and was ended by the watchdog below. So a nudge is a
// flag the session's next look sees, and its wake-up (the inbox's lock, the timer's cancel) is
// handed to the clock's relay thread ("vortell-wake", `relay`), which gives it at once or, while
// the lock is busy, a millisecond later; the live monitor's drain, which locks and allocates,
// runs on the runtime; the model's pass, and live recognition's drain for its commands, only try
// their mutex (a call starting, ending or closing a turn holds it) and otherwise take what they
// have at the next pass. What a lane lets go of that may lock as it goes (a job's last copy, with
// the senders and streams it owns) goes on the relay's thread too. One lock is left: live
// recognition's stream takes its own for the audio it is handed (its connection's state, which
// its network side shares); a wait there behind a holder the machine keeps from a CPU is excused
// as below, and the runtime's threads that hold it keep a normal priority. The clock's own lines
// (a lane late, a job's fate, a hand-over) go to the log's background writer (`frames_logger`):
// a lane or the watchdog never waits for the log's outputs (their lock, the file's rotation, a
// standard output nobody reads), only for the writer's queue, held for a copy.
//
// Why one clock: with a timer of its own per session (and per drainer), N calls woke the
// runtime's threads N times per frame, each wake-up a switch through the kernel; a third of the
// CPU of a busy machine went there. Here the kernel wakes a lane's thread once per pass; the
// nudges queue the sessions' work on the runtime back to back. Why a 10 ms pass in a 20 ms frame:
// a caller frame that arrives is taken by its session at the next pass and judged by the model at
// the one after, so a decision waits 10 to 20 ms for the clock, not up to two frames.
//
// Why lanes: the speech model's batch is the costliest shared work (about a third of a core per
// 100 callers who talk all the time). On one thread it caps a process at a few hundred such
// calls and a stall there reaches every call; each lane has a thread, a batch and its calls, so
// the work spreads over the CPUs the process may use and a lane that stalls costs only its calls.
// One lane per two CPUs: a lane's batch is the model's cheapest form (a run's cost is mostly per
// run and per weight, shared by its rows), and on two CPUs the sessions and the media need the
// other one; one lane took about 10 % of a core less than two at 200 talking callers.
// A call's session, model stream and drainers live on the lane it was given at start.
//
// Like a per-call timer, nothing here can take more than its own call down: a job that throws, or
// runs past its budget (`kJobCpuLimit` of the thread's own CPU, so a thread merely kept waiting by
// a busy machine blames nobody), is dropped and its fault handler told (the session ends its call
// with an error); the lane goes on. The model's jobs catch their own failures. A lane that falls
// behind (a late wake-up, or a pass that ran long) says so in the log, once per episode, with how
// late; the sessions pace themselves meanwhile (their own deadlines) and judge the frames the
// model could not answer in time on the level alone.
//
// A job that does not return (stuck in a lock, the disk, the model, or spinning) would hold every
// call of its lane. So a started clock has a watchdog thread ("vortell-watch", frame_watchdog.cpp)
// that looks at each lane every `kWatch`, reading what its thread publishes (which job, since
// when: atomics, no lock the calls take). A job still inside `kJobBudget` after it began, and either waiting on something
// other than a CPU (a lock, the disk) or having burnt that much of its thread's CPU (the model's
// batch: that and `kModelWindowBudget` per window of its pass), loses the lane: another thread
// takes the lane over at once (the rest of that pass, then the passes after it, skipping the job
// while it is still inside), and the old thread is left inside the job. A thread only waiting
// for a CPU keeps its lane (another would wait as long). A call's job held up by the machine
// rather than by a fault of its own (`kHeldUpCpu`: it used almost no CPU, its thread waiting for a
// CPU or for a mutex whose holder, read from the kernel's view of the wait, is runnable and not
// working inside it) still loses its lane, which spares the lane's other calls the wait, but
// nothing below counts that against it while it lasts (at most `kHeldUpLimit`). Then:
//   - a call's job that has, while still inside, used `kJobCpuLimit` of its thread's CPU, or waited
//     `kStuck` on something other than a CPU (a lock held by a stuck thread, the disk), is dropped
//     while it runs and its fault handler told;
//   - a call's job that loses its lane `kOverruns` times within any `kOverrunWindow` is dropped
//     the same way, though each run returned: one that blocks a little past its budget on every
//     run would otherwise cost its lane's calls a hand-over every frame for as long as it lasted;
//   - the model's batch has no single owner and is never dropped: while it is inside, its lane's
//     calls are nudged without it and judge their frames on the level, until it answers again.
// When the job returns, its thread (no longer the lane's) judges it as any late job, says in the
// log how long it was held up if it was not dropped, and becomes one of the lane's spare threads
// (at most `kMaxSpares`; beyond them it ends): a hand-over takes a spare when there is one, so a
// job held up now and then creates no thread each time.
//
// A call's job that returns within its budget but takes so much of every run that its lane's
// passes outlast their period (`kKeptLate` on end, as an episode of `kLate` would not show: the
// passes go on from where they are once a frame behind) is named in the log once; it is not
// dropped: its call goes on, the lane's other calls get their passes later. A pass counts only
// when it outlasted its period by its own work, the time its thread waited for a CPU taken off
// (read from the kernel's scheduler statistics, only while a call's job is suspected), so a busy
// machine blames nobody.
//
// Each job is named in the log by its owner (`every_pass`'s `owner`, "apelul …") and its phase,
// with one line for each of what can befall it: dropped (why, and what became of its lane), back
// after losing its lane (how long it was held up; the first time only), keeping its lane late
// (once), and, for the model's batch, losing its lane (at most once per 10 s per lane). A
// hand-over alone says nothing more.
//
// Threads are bounded. A lane that already has `kAbandonedGrace` threads left inside jobs that
// have not returned still hands a stuck job's lane on within the same time, but a call's job that
// loses its lane there is dropped at once, its call with it, instead of being judged while it
// runs: past that point each further thread a lane leaves costs the call that stranded it, and
// none is left for a job that merely runs late now and then. At `kMaxAbandoned` such threads a
// job found stuck still loses the lane but no thread is given it: the lane waits, its calls pace
// themselves on the level as for any late lane (one line says so, once per episode), and its
// stuck job is judged like any other. The lane goes on as soon as one of its stuck jobs returns:
// that job's thread takes the lane up. So a lane holds at most `kMaxAbandoned` + 1 threads stuck
// in jobs and `kMaxSpares` idle ones.
//
// Jobs run on a lane's thread and must not block: no lock another thread may hold, no allocation
// on their every pass (hand a wake-up to `relay`, work elsewhere). They may run once more after
// their registration is dropped, and one that did not return goes on after that and after the
// clock (they must own what they touch; their last copy goes on the relay's thread, or on the
// thread that drops the registration). A job returning false is dropped. A lane with no job
// sleeps until one comes. The threads run at the priority of the thread that starts the clock:
// start it from the start-up thread, not from the runtime's (thread_priority.h says why the
// runtime's workers run at it too).
//
// A manual clock (tests, benchmarks) has no thread: its owner calls `tick` (a pass that starts a
// frame, on every lane).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/silero.h"
#include "engine/audio/silero_batch.h"
#include "platform/runtime/wake_relay.h"

namespace vortell::engine {

class FrameClock {
public:
    static constexpr std::chrono::milliseconds kPeriod{20};  // a frame
    static constexpr std::chrono::milliseconds kPass{10};
    static constexpr unsigned kPassesPerFrame = static_cast<unsigned>(kPeriod / kPass);
    // A job that uses this much of its thread's CPU in one run loses its lane, and is broken (a
    // call's job takes microseconds).
    static constexpr std::chrono::milliseconds kJobBudget{20};
    // What of its thread's CPU a call's job that is still inside or has returned may have used in
    // one run before it is dropped: `kJobBudget`, in this build's own measure. The address
    // sanitizer's build does the same work two to three times slower, and its allocator may spend
    // several ms of the freeing thread's CPU in one free (handing its quarantine back), more on a
    // busy machine; neither is the job's fault. Losing the lane still comes at `kJobBudget`.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::chrono::milliseconds kJobCpuLimit = 3 * kJobBudget;
#else
    static constexpr std::chrono::milliseconds kJobCpuLimit = kJobBudget;
#endif
    // The speech model's batch costs about 0.1 ms of CPU per window it judges (a call's window in
    // each round), so a pass over 200 talking calls, or one that catches up after the lane was
    // kept waiting by a busy machine (40-100 ms at 200 calls with other programs on the same
    // CPUs), rightly takes more than a call's budget. Taking the lane from a batch that is only
    // working sends every call of the lane to the level for as long as it works, while the
    // thread left inside it goes on competing for the same CPUs. So a pass may use this much per
    // window on top of `kJobBudget` (`allow_for_windows`), a few times what it costs; a batch
    // spinning before it knows its windows, or past that, still loses its lane.
    static constexpr std::chrono::microseconds kModelWindowBudget{250};
    // Said from inside the model phase's job, once it knows how many windows this pass judges.
    // Elsewhere (no lane's thread) it does nothing.
    static void allow_for_windows(std::size_t windows);
    // A lane whose last pass began this long ago is behind (`behind`).
    static constexpr std::chrono::milliseconds kBehind{40};
    // A pass this late (its end against its planned start) starts an episode the log reports.
    static constexpr std::chrono::milliseconds kLate{40};
    // How often the watchdog looks at the lanes: with `kJobBudget` the other calls of a lane whose
    // job does not return get their next pass within 40 ms of the one they missed.
    static constexpr std::chrono::milliseconds kWatch{5};
    // A job that has not returned in this long, whatever CPU it used, waits on something it must
    // not (a lock, the disk): its call ends. Far above any wait a busy machine makes a thread at
    // the lanes' priority do, so a call is not ended for the machine's load.
    static constexpr std::chrono::milliseconds kStuck{250};
    // A call's job that loses its lane this often within any `kOverrunWindow` is dropped.
    static constexpr unsigned kOverruns = 3;
    static constexpr std::chrono::seconds kOverrunWindow{2};
    // A call's job that has used less than this of its thread's CPU while its thread waits only
    // for a CPU, or for a lock whose holder waits for one, is held up by the machine: losing its
    // lane then does not count toward `kOverruns`, nor does `kStuck` end it, for at most
    // `kHeldUpLimit`. A holder that uses `kJobCpuLimit` of its CPU while the job waits is working
    // (or spinning) inside the lock, and no longer the machine's doing.
    static constexpr std::chrono::milliseconds kHeldUpCpu = kJobCpuLimit / 4;
    static constexpr std::chrono::seconds kHeldUpLimit{2};
    // A call's job that keeps its lane's passes over their period this long is named in the log.
    // A pass counts when it outlasted its period by its own work (its thread's wait for a CPU taken
    // off) and would have fitted without the job's run, of half a period or more; `kKeptLateGap`
    // without such a pass ends the episode.
    static constexpr std::chrono::seconds kKeptLate{1};
    static constexpr std::chrono::milliseconds kKeptLateGap{100};
    // Threads left inside jobs that did not return, per lane, from which a call's job that loses
    // its lane is dropped at once (its call ended) rather than judged while it runs.
    static constexpr unsigned kAbandonedGrace = 8;
    // Threads left inside jobs that did not return, per lane, at which a stuck job's lane waits for
    // one of them instead of getting a new one. With each thread past `kAbandonedGrace` costing its
    // call, only a fault that strands a thread in call after call reaches it; a lane that waits is
    // then the lesser harm than a process making a thread per call without end.
    static constexpr unsigned kMaxAbandoned = 32;
    // Threads a lane keeps for its next hand-overs, once the jobs they were left inside returned.
    static constexpr unsigned kMaxSpares = 2;
    enum class Phase : std::uint8_t { model, drain, session };

    struct Options {
        std::chrono::milliseconds pass = kPass;
        unsigned lanes = 0;  // 0: one per two CPUs the process may use, at least 1, at most 4
    };
    // A clock ticking on threads of its own ("vortell-frames").
    static std::shared_ptr<FrameClock> start(Options options);
    static std::shared_ptr<FrameClock> start() { return start(Options{}); }
    // A clock that ticks only when `tick` is called.
    static std::shared_ptr<FrameClock> manual(unsigned lanes = 1);
    // Stops and joins the threads; a lane's thread inside a job that has not returned in `kStuck`
    // is left to end on its own (it owns what it touches).
    ~FrameClock();
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;

    struct Job;
    struct Lane;
    struct Worker;
    struct Held;  // a job the watchdog took a lane away from, still inside its old thread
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
            lane_.reset();
        }
        explicit operator bool() const { return job_ != nullptr; }

    private:
        friend class FrameClock;
        Registration(std::weak_ptr<Lane> lane, std::shared_ptr<Job> job) : lane_(std::move(lane)), job_(std::move(job)) {}
        std::weak_ptr<Lane> lane_;
        std::shared_ptr<Job> job_;
    };

    // A job that throws this is dropped for the fault it names (its text as the log's reason),
    // as one that fails otherwise: for a job that sees a fault of its own work elsewhere.
    struct JobFault : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Told why a job was dropped for a fault; called once, on a thread of its own (while a job
    // that has not returned may still run), or, on a manual clock, on the thread that ticks it.
    using Fault = std::function<void(const std::string& why)>;

    // Runs `job` once per frame (20 ms) in `phase` on `lane`, until it returns false or the
    // registration goes. A lane beyond the clock's count is taken modulo it. `owner` names the job
    // in the log ("apelul …"; none: the phase alone).
    [[nodiscard]] Registration every_tick(Phase phase, std::function<bool()> job, Fault on_fault = {},
                                          unsigned lane = 0, std::string owner = {});
    // Runs `job` on every pass (10 ms) in `phase` on `lane`; its argument is true on the pass that
    // starts a frame.
    [[nodiscard]] Registration every_pass(Phase phase, std::function<bool(bool frame)> job, Fault on_fault = {},
                                          unsigned lane = 0, std::string owner = {});

    unsigned lanes() const { return static_cast<unsigned>(lanes_.size()); }
    // The lane for the next call: the lanes in turn.
    unsigned next_lane() { return next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes(); }

    // The batch that judges the windows of `lane`'s calls using `model`, run in that lane's model
    // phase. One per model and lane; made on first use.
    std::shared_ptr<audio::SileroBatch> speech_batch(const std::shared_ptr<const audio::SileroModel>& model,
                                                     unsigned lane = 0);

    // One pass that starts a frame, on every lane in turn (a manual clock's owner calls it; a
    // started clock's threads pass on their own).
    void tick();
    // Whether `lane` has not passed for `kBehind` (or never): its calls then keep their pacing on
    // their own deadlines. Any thread.
    bool behind(unsigned lane) const;
    // Frames ticked so far (on lane 0).
    std::uint64_t ticks() const;
    // Jobs dropped for a fault so far.
    std::uint64_t faults() const;
    // Times a job lost its lane because it did not return (handed to another thread, or left to
    // wait at the bound).
    std::uint64_t takeovers() const { return takeovers_.load(std::memory_order_relaxed); }
    // Threads the clock has started for its lanes so far (their first ones included).
    std::uint64_t threads_started() const { return threads_started_.load(std::memory_order_relaxed); }

    // Where the jobs hand what would make a lane's thread wait: a session's nudge
    // (`Sender::nudger`), and the last copies of the jobs the lanes let go. A started clock's has
    // a thread of its own; a manual clock's does what is handed at once, on the ticking thread.
    const std::shared_ptr<runtime::WakeRelay>& relay() const { return relay_; }

private:
    FrameClock() = default;
    static std::shared_ptr<FrameClock> make(unsigned lanes, std::shared_ptr<runtime::WakeRelay> relay);
    static void let_go(Lane& lane, std::vector<std::shared_ptr<Job>>& jobs);
    static void run(std::shared_ptr<Lane> lane, std::shared_ptr<Worker> worker, std::chrono::milliseconds pass,
                    bool first);
    static bool passes(Lane& lane, Worker& worker, std::chrono::milliseconds pass,
                       std::chrono::steady_clock::time_point next);
    // `period`: the lane's pass period (a started clock's; zero for `tick`).
    static bool pass(Lane& lane, Worker& worker, bool frame, std::chrono::milliseconds period);
    // After a started lane's pass: whether `job`, the call's job that ran longest in it (`took`),
    // kept the pass over its period; `wait_mark`: the thread's wait for a CPU at the pass's start,
    // when it was read.
    static void judge_slow_pass(Lane& lane, Worker& worker, const std::shared_ptr<Job>& job,
                                std::chrono::steady_clock::duration took, std::chrono::steady_clock::time_point started,
                                std::optional<std::chrono::nanoseconds> wait_mark, std::chrono::milliseconds period);
    Registration add(Phase phase, std::function<bool(bool)> job, bool frame_only, Fault on_fault, unsigned lane,
                     std::string owner);
    void watch();
    void take_over(const std::shared_ptr<Lane>& lane, std::vector<Held>& held);
    bool hand_orphan(const std::shared_ptr<Lane>& lane);
    std::shared_ptr<Worker> successor(const std::shared_ptr<Lane>& lane);
    static void give_back(Lane& lane, const std::shared_ptr<Worker>& worker);
    void judge_held(std::vector<Held>& held);
    // Counts a hand-over of a call's job: whether it was its `kOverruns`th within the window.
    static bool count_loss(Job& job, std::chrono::steady_clock::time_point now);
    static std::string lost_too_often();
    static void drop_held(const Held& held, const std::string& why);

    std::vector<std::shared_ptr<Lane>> lanes_;
    std::atomic<unsigned> next_lane_{0};
    std::atomic<std::uint64_t> takeovers_{0};
    std::atomic<std::uint64_t> threads_started_{0};
    std::chrono::milliseconds pass_period_{kPass};
    std::shared_ptr<runtime::WakeRelay> relay_;

    struct Watch;
    std::shared_ptr<Watch> watch_;  // none: a manual clock
    std::thread watchdog_;

    std::mutex batches_mu_;
    std::map<std::pair<const audio::SileroModel*, unsigned>,
             std::pair<std::shared_ptr<audio::SileroBatch>, Registration>>
        batches_;  // GUARDED_BY(batches_mu_)
};

}  // namespace vortell::engine
