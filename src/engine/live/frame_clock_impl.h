// The frame clock's workings, shared by its two files: the clock (frame_clock.cpp: the lanes,
// their passes, the jobs' lives) and its watchdog (frame_watchdog.cpp: which job holds its lane
// and for how long, who takes the lane over, and the judgement of a job left inside a thread the
// lane was taken from). frame_clock.h says what each does; this says what they share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "engine/live/frame_clock.h"

namespace vortell::engine {

// A relayed job does nothing on the relay's thread: handed there, its last copy goes there, with
// whatever its function and fault handler own (a channel's sender, a stream) and may lock to let go.
struct FrameClock::Job final : runtime::Relayed {
    bool relay(bool) override { return true; }

    Phase phase = Phase::session;
    bool frame_only = false;  // runs on the pass that starts a frame only
    std::function<bool(bool)> fn;
    Fault on_fault;
    std::string owner;  // as the log names it; empty: none
    std::atomic<bool> cancelled{false};
    std::atomic<bool> judged{false};     // its fault was handled (once: the lane's thread or the watchdog)
    // The run under way (its number on the lane, as `Worker::in_job` has it), 0 between runs: a run
    // may go on in a thread the lane was taken from.
    std::atomic<std::uint64_t> inside{0};
    std::atomic<bool> came_back_logged{false};  // its first return after losing the lane was logged
    std::atomic<bool> kept_late_logged{false};  // it was named for keeping its lane late
    // The watchdog's alone: when it lost its lane the last `kOverruns` times (a ring; `lost` in all).
    std::array<std::chrono::steady_clock::time_point, kOverruns> lost_at{};
    unsigned lost = 0;
};

// A thread passing a lane: first the lane's own, then each that took the lane over.
struct FrameClock::Worker {
    static constexpr std::uint64_t kTaken = ~std::uint64_t{0};

    std::vector<std::shared_ptr<Job>> running;  // the pass's copy (this thread's; see `in_job`)
    // The job under way, as the watchdog reads it: its number (0: none; `kTaken`: the lane was
    // taken from this thread during it: once it returns, the thread resumes the lane if nobody
    // took it, or waits as a spare, or ends), its place in `running`, when it began, and the
    // thread's CPU time shortly before. Until it sees `kTaken` this thread alone changes
    // `running`; after it, nobody does until `let_go`.
    std::atomic<std::uint64_t> in_job{0};
    std::atomic<std::size_t> job_at{0};
    std::atomic<std::int64_t> extra_budget{0};  // [ns] of CPU the job under way may use past `kJobBudget`
    std::atomic<std::int64_t> job_started{0};  // [steady clock ticks]
    std::atomic<std::int64_t> cpu_mark{0};     // [ns] of the thread's CPU
    clockid_t cpu_clock{};                     // this thread's CPU clock, for the watchdog
    std::atomic<bool> has_cpu_clock{false};
    std::atomic<pid_t> tid{0};
    // A thread that is not passing the lane (a fresh one, a spare) waits to be let go: 1 take the
    // lane, 2 end.
    std::atomic<int> go{0};
    // Set by whoever took the lane from this thread once it has what it needs of `running`: until
    // then, this thread leaves `running` alone even after its job returned.
    std::atomic<bool> let_go{false};
    bool exited = false;  // GUARDED_BY(lane's mu): it stopped with the clock
    // The lane's first thread (joined by the clock, or detached once it loses the lane); the others
    // are detached from the start and end on their own.
    std::thread thread;
    // This thread's scheduler statistics (/proc/thread-self/schedstat), opened on first use by the
    // thread itself: -1 not yet, -2 not to be had.
    int schedstat = -1;

    ~Worker() {
        if (schedstat >= 0) ::close(schedstat);
    }
};

struct FrameClock::Lane {
    unsigned index = 0;
    std::mutex mu;
    std::condition_variable cv;  // a job came, the clock stops, or a thread ended
    std::array<std::vector<std::shared_ptr<Job>>, 3> jobs;  // GUARDED_BY(mu), by phase
    bool stopping = false;                                  // GUARDED_BY(mu)
    // The passing thread's (one at a time: the one that took the lane over inherits them).
    std::uint64_t passes = 0;
    std::uint64_t runs = 0;                 // jobs run, numbering each run
    std::chrono::steady_clock::time_point planned{};     // the planned start of the pass under way
    bool late = false;                      // in a late episode
    std::chrono::steady_clock::time_point late_since{};  // the planned start of its first late pass
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::int64_t> last_pass{0};  // [steady clock ticks] when the last pass began; 0: none yet
    std::atomic<std::uint64_t> faults{0};
    std::atomic<bool> idle{true};            // the thread waits for a job (nothing to watch)
    std::atomic<unsigned> abandoned{0};      // threads left inside jobs that did not return
    // The thread passing now, or the one that lost the lane with no thread to hand it to
    // (`orphaned`). Changed under `mu` by the watchdog, or by the thread that resumes an orphaned
    // lane; fixed once `stopping` is set.
    std::shared_ptr<Worker> worker;
    // No thread passes the lane: it was taken from its thread at the bound. The first to clear it
    // (that thread once its job returns, or the watchdog with a spare) passes it on.
    bool orphaned = false;                           // GUARDED_BY(mu)
    std::vector<std::shared_ptr<Worker>> spares;     // GUARDED_BY(mu): waiting to take the lane
    Worker manual;                                   // `tick`'s
    std::shared_ptr<FrameClock::Watch> watch;        // none: a manual clock
    std::shared_ptr<runtime::WakeRelay> relay;       // the clock's
    std::atomic<bool> cap_reported{false};       // the bound's line was written this episode
    std::chrono::steady_clock::time_point takeover_logged{};  // the watchdog's: the model's last hand-over line
    // The passing thread's: the call's job that has kept the passes over their period (see
    // `judge_slow_pass`), since when and when last; and until when each pass reads its thread's
    // wait for a CPU (a job is suspected).
    std::weak_ptr<Job> slow_job;
    std::chrono::steady_clock::time_point slow_since{}, slow_seen{};
    std::chrono::steady_clock::time_point suspect_until{};

    // No call's job: the model's batches have nothing to judge either.
    bool idle_locked() const {
        return jobs[static_cast<std::size_t>(Phase::drain)].empty() && jobs[static_cast<std::size_t>(Phase::session)].empty();
    }
};

struct FrameClock::Watch {
    std::mutex mu;
    std::condition_variable cv;  // a lane woke from idle, or the clock stops
    bool stopping = false;       // GUARDED_BY(mu)
};

// A job the watchdog took a lane away from, still inside its old thread (which alone owns itself).
struct FrameClock::Held {
    std::shared_ptr<Lane> lane;
    std::shared_ptr<Job> job;
    std::uint64_t run = 0;  // the run the old thread is in
    std::chrono::steady_clock::time_point started;
    std::optional<clockid_t> cpu_clock;  // the old thread's
    std::chrono::nanoseconds cpu_mark{};  // its CPU time shortly before the run
    pid_t tid = 0;                        // the old thread's
    bool repeated = false;                // it lost its lane `kOverruns` times (dropped at once)
    unsigned left_before = 0;             // threads its lane had left inside jobs before this one
    bool orphaned = false;                // no thread was given its lane
    // The old thread waited behind a lock whose holder could run but waited for a CPU (or for a
    // CPU itself), having used almost no CPU: the machine's doing, not counted against the job
    // while it lasts. The holder, and its CPU time when it was first seen holding the lock.
    bool excused = false;
    bool doubted = false;  // the last look did not find it held up
    pid_t holder = 0;
    std::chrono::nanoseconds holder_mark{};
    // The old thread's wait for a CPU at the watchdog's last look, and when that was.
    std::chrono::nanoseconds own_waited{};
    std::chrono::steady_clock::time_point own_seen{};
};

namespace frame_clock_impl {

long long as_ms(std::chrono::steady_clock::duration d);
// A time point kept in an atomic as its count of steady clock ticks.
std::chrono::steady_clock::time_point at(std::int64_t ticks);
// How a job's lines begin: its owner, then which of the lane's jobs it is.
std::string job_name(const FrameClock::Job& job, unsigned lane);
// Whoever sees a job's fault first (its thread once it returns, or the watchdog while it runs)
// drops it, counts and logs it (one line, with `where`: what became of its lane), and tells its
// owner; the other says nothing.
bool claim_fault(std::atomic<std::uint64_t>& faults, FrameClock::Job& job, unsigned lane, const std::string& why,
                 std::string_view where = {});
// The owner is told on a thread of its own: its handler may lock (a session's inbox), and should
// it block (on something the stuck job holds), only that thread waits, not a lane or the watchdog.
void tell_owner_elsewhere(const std::shared_ptr<FrameClock::Job>& job, const std::string& why);

// A thread's scheduler statistics so far: its time on a CPU and its wait for one.
struct SchedTimes {
    std::chrono::nanoseconds ran{}, waited{};
};

// What the watchdog's judgement of a held job reads of a thread of this process: the kernel's
// view (/proc, `kernel_view`), or a test's script of what a thread did between two looks. None of
// it allocates.
class ThreadView {
public:
    virtual ~ThreadView() = default;
    // Running or waiting for a CPU ("R"), rather than waiting for something else (a lock, the
    // disk, a peer). Unknown: not.
    virtual bool runnable(pid_t tid) const = 0;
    // None when unknown.
    virtual std::optional<SchedTimes> sched(pid_t tid) const = 0;
    // The thread holding the mutex `tid` waits to lock, when it waits for one.
    virtual std::optional<pid_t> mutex_holder(pid_t tid) const = 0;
    // The CPU time the thread of `clock` has used since `mark` (zero when it cannot be read).
    virtual std::chrono::nanoseconds cpu_since(const std::optional<clockid_t>& clock,
                                               std::chrono::nanoseconds mark) const = 0;
};
const ThreadView& kernel_view();

// Whether the job `held` is in is held up by the machine (frame_clock.h, `kHeldUpCpu` and
// `kHeldUpLimit`), as `view` shows its thread at this look; it keeps what it needs for the next
// look in `held`.
bool held_up(FrameClock::Held& held, std::chrono::steady_clock::time_point now, const ThreadView& view);

}  // namespace frame_clock_impl

}  // namespace vortell::engine
