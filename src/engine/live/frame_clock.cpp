#include "engine/live/frame_clock.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "engine/common/log_impl.h"
#include "platform/runtime/thread_priority.h"

namespace vortell::engine {

using std::chrono::steady_clock;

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
    std::array<steady_clock::time_point, kOverruns> lost_at{};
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
    steady_clock::time_point planned{};     // the planned start of the pass under way
    bool late = false;                      // in a late episode
    steady_clock::time_point late_since{};  // the planned start of its first late pass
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
    steady_clock::time_point takeover_logged{};  // the watchdog's: the model's last hand-over line
    // The passing thread's: the call's job that has kept the passes over their period (see
    // `judge_slow_pass`), since when and when last; and until when each pass reads its thread's
    // wait for a CPU (a job is suspected).
    std::weak_ptr<Job> slow_job;
    steady_clock::time_point slow_since{}, slow_seen{};
    steady_clock::time_point suspect_until{};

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
    steady_clock::time_point started;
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
    steady_clock::time_point own_seen{};
};

namespace {

// On a lane's thread, what the job under way may use past `kJobBudget` (`allow_for_windows`).
thread_local std::atomic<std::int64_t>* this_thread_extra_budget = nullptr;

unsigned default_lanes() { return std::clamp(runtime::usable_cpus() / 2, 1u, 4u); }

steady_clock::duration thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

long long as_ms(steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

steady_clock::time_point at(std::int64_t ticks) { return steady_clock::time_point(steady_clock::duration(ticks)); }

// The CPU time a thread has used since `mark` (zero when its clock cannot be read).
std::chrono::nanoseconds cpu_since(const std::optional<clockid_t>& clock, std::chrono::nanoseconds mark) {
    timespec ts{};
    if (!clock || ::clock_gettime(*clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec) - mark;
}

// Whether a thread of this process is running or waiting for a CPU ("R" in its stat), rather than
// waiting for something else (a lock, the disk, a peer). Unknown (no /proc): not. No allocation.
bool runnable(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "tid (name) S ...": the name may hold anything, so the state follows its last ')'.
    const char* end = std::strrchr(buf, ')');
    return end != nullptr && end[1] == ' ' && end[2] == 'R';
}

// A thread's scheduler statistics so far: its time on a CPU and its wait for one; none when
// unknown. No allocation.
struct SchedTimes {
    std::chrono::nanoseconds ran{}, waited{};
};
std::optional<SchedTimes> sched_of(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(buf, "%llu %llu", &ran, &waited) != 2) return std::nullopt;
    return SchedTimes{std::chrono::nanoseconds(static_cast<std::int64_t>(ran)),
                      std::chrono::nanoseconds(static_cast<std::int64_t>(waited))};
}

// The thread holding the mutex that thread `tid` of this process waits to lock, when it waits for
// one: the kernel shows the futex it sleeps on (/proc/.../syscall), and a mutex's waiter sleeps on
// its lock word with the value "locked, with waiters" (2), the holder's id beside it. Anything
// else it may wait for (a condition, the disk, a peer): none. The word is read with
// process_vm_readv, which answers an error rather than a fault should the memory be gone. No
// allocation.
std::optional<pid_t> mutex_holder(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    long nr = -1;
    unsigned long long addr = 0, op = 0, val = 0;
    if (std::sscanf(buf, "%ld %llx %llx %llx", &nr, &addr, &op, &val) != 4 || nr != SYS_futex) return std::nullopt;
    if ((op & FUTEX_CMD_MASK) != FUTEX_WAIT || val != 2 || addr == 0) return std::nullopt;
    pthread_mutex_t mutex;
    iovec local{&mutex, sizeof mutex};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(addr)), sizeof mutex};
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof mutex)) {
        return std::nullopt;
    }
    const pid_t holder = mutex.__data.__owner;
    if (mutex.__data.__lock == 0 || holder <= 0 || holder == tid) return std::nullopt;
    return holder;
}

// The calling thread's wait for a CPU so far (the second figure of its scheduler statistics),
// read through `fd` (opened on first use, by this thread); none where the kernel keeps none. No
// allocation.
std::optional<std::chrono::nanoseconds> cpu_wait(int& fd) {
    if (fd == -2) return std::nullopt;
    if (fd < 0) {
        fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fd = -2;
            return std::nullopt;
        }
    }
    char buf[128];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(buf, "%llu %llu", &ran, &waited) != 2) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(waited));
}

const char* phase_name(FrameClock::Phase phase) {
    switch (phase) {
    case FrameClock::Phase::model: return "model";
    case FrameClock::Phase::drain: return "golire";
    case FrameClock::Phase::session: return "sesiune";
    }
    return "?";
}

// How a job's lines begin: its owner, then which of the lane's jobs it is.
std::string job_name(const FrameClock::Job& job, unsigned lane) {
    return fmt::format("{}{}lucrarea din faza „{}” a ceasului cadrelor (firul {})", job.owner,
                       job.owner.empty() ? "" : ": ", phase_name(job.phase), lane);
}

// Whoever sees a job's fault first (its thread once it returns, or the watchdog while it runs)
// drops it, counts and logs it (one line, with `where`: what became of its lane), and tells its
// owner; the other says nothing.
bool claim_fault(std::atomic<std::uint64_t>& faults, FrameClock::Job& job, unsigned lane, const std::string& why,
                 std::string_view where = {}) {
    job.cancelled.store(true, std::memory_order_relaxed);
    if (job.judged.exchange(true, std::memory_order_acq_rel)) return false;
    faults.fetch_add(1, std::memory_order_relaxed);
    logger().error("motor: {} {}; se oprește{}{}", job_name(job, lane), why,
                   job.on_fault ? ", iar apelul se încheie cu eroare" : "", where);
    return true;
}

void tell_owner(const FrameClock::Fault& on_fault, const std::string& why) {
    if (!on_fault) return;
    try {
        on_fault(why);
    } catch (...) {
        logger().error("motor: apelul lucrării oprite nu a putut fi anunțat");
    }
}

// The owner is told on a thread of its own: its handler may lock (a session's inbox), and should
// it block (on something the stuck job holds), only that thread waits, not a lane or the watchdog.
void tell_owner_elsewhere(const std::shared_ptr<FrameClock::Job>& job, const std::string& why);

}  // namespace

// Lets go of a thread's copies of jobs: a job's last copy goes on the relay's thread, where its
// function and fault handler may let go of what they own behind a lock. Only a job that was
// dropped (or has no other copy) can be at its last.
void FrameClock::let_go(Lane& lane, std::vector<std::shared_ptr<Job>>& jobs) {
    for (auto& job : jobs) {
        if (job && (job->cancelled.load(std::memory_order_acquire) || job.use_count() == 1)) {
            lane.relay->release(std::move(job));
        }
    }
    jobs.clear();
}

namespace {

void tell_owner_elsewhere(const std::shared_ptr<FrameClock::Job>& job, const std::string& why) {
    if (!job->on_fault) return;
    try {
        std::thread([job, why] { tell_owner(job->on_fault, why); }).detach();
    } catch (...) {
        tell_owner(job->on_fault, why);
    }
}

}  // namespace

std::shared_ptr<FrameClock> FrameClock::make(unsigned lanes, std::shared_ptr<runtime::WakeRelay> relay) {
    std::shared_ptr<FrameClock> clock(new FrameClock());
    clock->relay_ = std::move(relay);
    for (unsigned i = 0; i < std::max(lanes, 1u); ++i) {
        auto lane = std::make_shared<Lane>();
        lane->index = i;
        lane->relay = clock->relay_;
        clock->lanes_.push_back(std::move(lane));
    }
    return clock;
}

std::shared_ptr<FrameClock> FrameClock::manual(unsigned lanes) { return make(lanes, runtime::WakeRelay::manual()); }

std::shared_ptr<FrameClock> FrameClock::start(Options options) {
    // The relay gives the wake-ups the lanes' jobs hand it: at the lanes' priority, since every
    // call's next frame waits for its nudge.
    auto clock = make(options.lanes == 0 ? default_lanes() : options.lanes,
                      runtime::WakeRelay::start(runtime::kRaisedLaneNice));
    clock->pass_period_ = std::max(options.pass, std::chrono::milliseconds(1));
    clock->watch_ = std::make_shared<Watch>();
    for (const auto& lane : clock->lanes_) {
        lane->watch = clock->watch_;
        lane->worker = std::make_shared<Worker>();
        lane->worker->thread = std::thread(&FrameClock::run, lane, lane->worker, clock->pass_period_, true);
        clock->threads_started_.fetch_add(1, std::memory_order_relaxed);
    }
    clock->watchdog_ = std::thread([c = clock.get()] { c->watch(); });
    return clock;
}

FrameClock::~FrameClock() {
    if (watchdog_.joinable()) {
        {
            std::lock_guard lock(watch_->mu);
            watch_->stopping = true;
        }
        watch_->cv.notify_all();
        watchdog_.join();
    }
    for (const auto& lane : lanes_) {
        std::vector<std::shared_ptr<Worker>> spares;
        {
            std::lock_guard lock(lane->mu);
            lane->stopping = true;
            spares.swap(lane->spares);
        }
        lane->cv.notify_all();
        for (const auto& spare : spares) {
            spare->go.store(2, std::memory_order_release);
            spare->go.notify_one();
        }
    }
    for (const auto& lane : lanes_) {
        const auto& w = lane->worker;
        if (!w) continue;
        // The pass under way ends first, unless its job has not returned in `kStuck` (the
        // watchdog had not judged it yet) or no thread passes the lane (its thread lost it at the
        // bound): that thread is left to end on its own.
        bool stuck = false;
        {
            std::unique_lock lock(lane->mu);
            stuck = lane->orphaned;
            while (!w->exited && !stuck) {
                lane->cv.wait_for(lock, kWatch);
                auto n = w->in_job.load(std::memory_order_acquire);
                // Taken from it as the watchdog would: when the job returns, the thread ends
                // there, without the rest of its pass.
                stuck = n != 0 && n != Worker::kTaken &&
                        steady_clock::now() - at(w->job_started.load(std::memory_order_relaxed)) >= kStuck &&
                        w->in_job.compare_exchange_strong(n, Worker::kTaken, std::memory_order_acq_rel);
                if (stuck) {
                    lane->abandoned.fetch_add(1, std::memory_order_relaxed);
                    w->let_go.store(true, std::memory_order_release);
                    w->let_go.notify_one();
                }
            }
        }
        if (!w->thread.joinable()) continue;  // a thread that took the lane over: it ends on its own
        if (w->exited) {
            w->thread.join();
        } else {
            logger().warn("motor: ceasul cadrelor (firul {}) se oprește fără firul blocat într-o lucrare", lane->index);
            w->thread.detach();
        }
    }
    // The batches' jobs go before the lanes they are registered on.
    {
        std::lock_guard lock(batches_mu_);
        batches_.clear();
    }
    // What the lanes handed over and was not relayed yet is let go; a thread left inside a job
    // lets go of what it hands from now on itself.
    relay_->stop();
}

void FrameClock::run(std::shared_ptr<Lane> lane_ptr, std::shared_ptr<Worker> worker,
                     std::chrono::milliseconds pass_period, bool first) {
    Lane& lane = *lane_ptr;
    Worker& w = *worker;
    this_thread_extra_budget = &w.extra_budget;
    ::pthread_setname_np(::pthread_self(), "vortell-frames");
    if (::pthread_getcpuclockid(::pthread_self(), &w.cpu_clock) == 0) w.has_cpu_clock.store(true);
    w.tid.store(::gettid());
    auto next = steady_clock::now() + pass_period;
    if (first) {
        // Every call's model and nudges pass here: with RealtimeKit a raised priority, so that
        // another program's busy threads on the same CPUs do not hold the calls back. A thread
        // that takes a lane over inherits the watchdog's, raised the same way.
        if (auto raised = runtime::raise_this_thread(runtime::kRaisedLaneNice); raised) {
            logger().info("motor: ceasul cadrelor (firul {}) rulează cu prioritatea {}", lane.index, *raised);
        }
    }
    bool waits = !first;
    for (;;) {
        if (waits) {
            w.go.wait(0, std::memory_order_acquire);
            if (w.go.load(std::memory_order_acquire) != 1) return;
            // The pass the stuck job held is due already: it starts now, measured from its plan.
            next = lane.planned;
        }
        if (!passes(lane, w, pass_period, next)) return;  // the clock stops
        // The lane was taken from this thread inside a job, which has returned since. The pass's
        // copies of the jobs go (the last copy of a job dropped meanwhile may go here).
        w.let_go.wait(false, std::memory_order_acquire);
        w.let_go.store(false, std::memory_order_relaxed);
        let_go(lane, w.running);
        std::lock_guard lock(lane.mu);
        if (lane.stopping) return;
        if (lane.orphaned) {
            // Nobody took the lane over (the bound): this thread goes on with it, whether it is
            // the one the lane was taken from or another whose job returned first.
            lane.orphaned = false;
            auto old = std::exchange(lane.worker, worker);
            if (old != worker && old->thread.joinable()) old->thread.detach();  // it ends on its own
            lane.cap_reported.store(false, std::memory_order_relaxed);
            next = lane.planned;
            waits = false;
            continue;
        }
        if (lane.spares.size() >= kMaxSpares) return;
        w.go.store(0, std::memory_order_relaxed);
        lane.spares.push_back(worker);
        waits = true;
    }
}

bool FrameClock::passes(Lane& lane, Worker& w, std::chrono::milliseconds pass_period, steady_clock::time_point next) {
    for (;;) {
        {
            std::unique_lock lock(lane.mu);
            if (lane.stopping) break;
            if (lane.idle_locked()) {
                // Nothing to do until a job comes: no wake-ups while no call is up (nor the
                // watchdog's).
                lane.idle.store(true, std::memory_order_relaxed);
                lane.cv.wait(lock, [&] { return lane.stopping || !lane.idle_locked(); });
                next = steady_clock::now();
            }
            if (lane.stopping) break;
            if (lane.idle.load(std::memory_order_relaxed)) {
                lane.idle.store(false, std::memory_order_relaxed);
                if (lane.watch) {
                    lock.unlock();
                    { std::lock_guard watch_lock(lane.watch->mu); }
                    lane.watch->cv.notify_all();
                    lock.lock();
                }
            }
            lane.cv.wait_until(lock, next, [&] { return lane.stopping; });
            if (lane.stopping) break;
        }
        lane.planned = next;
        if (!pass(lane, w, lane.passes % kPassesPerFrame == 0, pass_period)) return true;  // another thread's now
        // A late wake-up and a pass that ran long count alike: the lane is as late as the pass
        // ended after its planned start.
        const auto now = steady_clock::now();
        const auto late = now - lane.planned;
        if (!lane.late && late >= kLate) {
            lane.late = true;
            lane.late_since = lane.planned;
            logger().warn("motor: ceasul cadrelor (firul {}) întârzie cu {} ms; apelurile lui se ritmează singure",
                          lane.index, as_ms(late));
        } else if (lane.late && late < kPass) {
            lane.late = false;
            logger().info("motor: ceasul cadrelor (firul {}) merge din nou la timp (a întârziat {} ms)", lane.index,
                          as_ms(lane.planned - lane.late_since));
        }
        next += pass_period;
        // After a stall the passes go on from now: the sessions take all the audio that waited at
        // their next nudge, so a burst of passes would only add wake-ups.
        if (now > next + kPeriod) next = now;
    }
    {
        std::lock_guard lock(lane.mu);
        w.exited = true;
    }
    lane.cv.notify_all();
    return false;
}

void FrameClock::watch() {
    ::pthread_setname_np(::pthread_self(), "vortell-watch");
    // At the lanes' priority: it must see a stuck lane on time on a busy machine, and the threads
    // it starts to take a lane over inherit it.
    (void)runtime::raise_this_thread(runtime::kRaisedLaneNice);
    std::vector<Held> held;
    auto watching = [&] {
        if (!held.empty()) return true;
        return std::any_of(lanes_.begin(), lanes_.end(),
                           [](const auto& l) { return !l->idle.load(std::memory_order_relaxed); });
    };
    std::unique_lock lock(watch_->mu);
    for (;;) {
        if (watching()) {
            watch_->cv.wait_for(lock, kWatch, [&] { return watch_->stopping; });
        } else {
            watch_->cv.wait(lock, [&] { return watch_->stopping || watching(); });
        }
        if (watch_->stopping) return;
        lock.unlock();
        judge_held(held);
        for (const auto& lane : lanes_) take_over(lane, held);
        lock.lock();
    }
}

std::shared_ptr<FrameClock::Worker> FrameClock::successor(const std::shared_ptr<Lane>& lane) {
    {
        std::lock_guard lock(lane->mu);
        if (!lane->spares.empty()) {
            auto spare = std::move(lane->spares.back());
            lane->spares.pop_back();
            return spare;
        }
    }
    if (lane->abandoned.load(std::memory_order_relaxed) >= kMaxAbandoned) return nullptr;
    auto fresh = std::make_shared<Worker>();
    try {
        std::thread(&FrameClock::run, lane, fresh, pass_period_, false).detach();
        threads_started_.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
        if (!lane->cap_reported.exchange(true, std::memory_order_relaxed)) {
            logger().error("motor: ceasul cadrelor (firul {}) nu poate porni un fir nou: {}", lane->index, e.what());
        }
        return nullptr;
    }
    return fresh;
}

void FrameClock::give_back(Lane& lane, const std::shared_ptr<Worker>& worker) {
    {
        std::lock_guard lock(lane.mu);
        if (!lane.stopping && lane.spares.size() < kMaxSpares) {
            lane.spares.push_back(worker);
            return;
        }
    }
    worker->go.store(2, std::memory_order_release);
    worker->go.notify_one();
}

bool FrameClock::hand_orphan(const std::shared_ptr<Lane>& lane) {
    {
        std::lock_guard lock(lane->mu);
        if (!lane->orphaned) return false;
    }
    auto next = successor(lane);
    if (!next) return true;
    std::shared_ptr<Worker> old;
    {
        std::lock_guard lock(lane->mu);
        if (lane->orphaned) {
            lane->orphaned = false;
            old = std::exchange(lane->worker, next);
        }
    }
    if (!old) {
        give_back(*lane, next);  // its own thread came back first and took the lane
        return true;
    }
    if (old->thread.joinable()) old->thread.detach();  // never joined: it ends on its own
    lane->cap_reported.store(false, std::memory_order_relaxed);
    next->go.store(1, std::memory_order_release);
    next->go.notify_one();
    return true;
}

void FrameClock::take_over(const std::shared_ptr<Lane>& lane, std::vector<Held>& held) {
    if (hand_orphan(lane)) return;
    std::shared_ptr<Worker> passing;
    {
        std::lock_guard lock(lane->mu);
        passing = lane->worker;
    }
    Worker& w = *passing;
    std::uint64_t n = w.in_job.load(std::memory_order_acquire);
    if (n == 0 || n == Worker::kTaken) return;
    const auto started = at(w.job_started.load(std::memory_order_relaxed));
    const auto now = steady_clock::now();
    if (now - started < kJobBudget) return;
    // A job merely waiting for a CPU (a busy machine) keeps its lane: another thread would wait as
    // long. One waiting on something else (a lock, the disk, the model's library) loses it, and so
    // does one that has burnt its budget of CPU, the model's batch included with its own budget
    // (its calls then judge their frames on the level until it answers again).
    std::optional<clockid_t> cpu_clock;
    if (w.has_cpu_clock.load()) cpu_clock = w.cpu_clock;
    const std::chrono::nanoseconds cpu_mark(w.cpu_mark.load(std::memory_order_relaxed));
    const pid_t tid = w.tid.load();
    const auto budget = std::chrono::nanoseconds(kJobBudget) +
                        std::chrono::nanoseconds(w.extra_budget.load(std::memory_order_relaxed));
    if (runnable(tid) && cpu_since(cpu_clock, cpu_mark) < budget) return;
    // The thread that takes over is ready before the old one lets go. None (the bound, or no
    // thread to be had): the lane is still taken from the stuck thread, so that its job is judged
    // like any other, and waits for a thread.
    auto next = successor(lane);
    if (!w.in_job.compare_exchange_strong(n, Worker::kTaken, std::memory_order_acq_rel)) {
        if (next) give_back(*lane, next);  // the job returned meanwhile: the lane stays with its thread
        return;
    }
    // The old thread is inside run `n` and, having lost the lane, leaves `running` alone until it
    // is let go.
    Held h{lane, w.running[w.job_at.load(std::memory_order_relaxed)], n, started, cpu_clock, cpu_mark, tid};
    h.left_before = lane->abandoned.fetch_add(1, std::memory_order_relaxed);
    takeovers_.fetch_add(1, std::memory_order_relaxed);
    Job& job = *h.job;
    if (job.phase != Phase::model) {
        // Held up by the machine (behind a lock whose holder waits for a CPU): the hand-over
        // spares the lane's other calls the wait, and does not count against the job.
        h.excused = held_up(h, now);
        if (!h.excused) h.repeated = count_loss(job, now);
    }
    // Who passes the lane is settled before the old thread is let go: once its job returns, it
    // resumes an orphaned lane itself.
    std::shared_ptr<Worker> old;
    {
        std::lock_guard lock(lane->mu);
        if (next) {
            old = std::exchange(lane->worker, next);
        } else {
            lane->orphaned = true;
        }
    }
    h.orphaned = !next;
    w.let_go.store(true, std::memory_order_release);
    w.let_go.notify_one();
    if (next) {
        if (old->thread.joinable()) old->thread.detach();  // never joined: it ends on its own
        next->go.store(1, std::memory_order_release);
        next->go.notify_one();
    } else {
        if (!lane->cap_reported.exchange(true, std::memory_order_relaxed)) {
            logger().error("motor: ceasul cadrelor (firul {}) are {} fire blocate în lucrări și niciunul liber; "
                           "apelurile lui se ritmează singure până se întoarce una",
                           lane->index, lane->abandoned.load(std::memory_order_relaxed));
        }
    }
    // A call's job is named once it is judged or comes back; the model's batch, now (at most once
    // per 10 s per lane: a model that keeps blocking).
    if (job.phase == Phase::model &&
        (lane->takeover_logged == steady_clock::time_point{} || now - lane->takeover_logged >= std::chrono::seconds(10))) {
        lane->takeover_logged = now;
        logger().warn("motor: {} nu s-a întors de {} ms; {}", job_name(job, lane->index), as_ms(now - started),
                      next ? "apelurile firului trec pe un fir nou și își judecă cadrele pe nivel până răspunde"
                           : "apelurile firului se ritmează singure și își judecă cadrele pe nivel");
    }
    // One that lost its lane too often is dropped now, whether or not it has returned since; so is
    // a call's job that loses it once its lane has left `kAbandonedGrace` threads inside jobs.
    if (h.repeated) {
        drop_held(h, lost_too_often());
    } else if (job.phase != Phase::model && h.left_before >= kAbandonedGrace) {
        drop_held(h, fmt::format("nu s-a întors în {} ms, iar firul are deja {} fire blocate în lucrări",
                                 as_ms(now - started), h.left_before));
    }
    held.push_back(std::move(h));
}

std::string FrameClock::lost_too_often() {
    return fmt::format("și-a pierdut firul de {} ori în {} s (de fiecare dată după peste {} ms)", kOverruns,
                       kOverrunWindow.count(), kJobBudget.count());
}

bool FrameClock::count_loss(Job& job, steady_clock::time_point now) {
    // Its last `kOverruns` counted hand-overs, this one included, within any `kOverrunWindow`.
    job.lost_at[job.lost % kOverruns] = now;
    ++job.lost;
    return job.lost >= kOverruns && now - job.lost_at[job.lost % kOverruns] <= kOverrunWindow;
}

bool FrameClock::held_up(Held& h, steady_clock::time_point now) {
    if (now - h.started >= kHeldUpLimit || cpu_since(h.cpu_clock, h.cpu_mark) >= kHeldUpCpu) return false;
    // Runnable: the lock is its own now and it waits for a CPU, if it waited for one most of the
    // time since the last look (a thread that polls, sleeping between its looks, is runnable now
    // and then without waiting).
    const auto own = sched_of(h.tid);
    if (!own) return false;
    const auto since = now - h.own_seen;
    const auto waited = own->waited - h.own_waited;
    const bool first = h.own_seen == steady_clock::time_point{};
    h.own_seen = now;
    h.own_waited = own->waited;
    if (runnable(h.tid)) return !first && waited * 2 >= since;
    // The holder of the lock it waits for, or that one's holder when it waits for another lock
    // itself (a session's inbox lock, then the runtime's), a few steps at most.
    pid_t waiting = h.tid;
    for (int step = 0; step < 4; ++step) {
        const auto holder = mutex_holder(waiting);
        if (!holder) return false;
        if (!runnable(*holder)) {
            waiting = *holder;
            continue;
        }
        const auto times = sched_of(*holder);
        if (!times) return false;
        if (*holder != h.holder) {
            h.holder = *holder;
            h.holder_mark = times->ran;
        }
        // A holder that works (or spins) inside the lock is no machine's doing.
        return times->ran - h.holder_mark < kJobCpuLimit;
    }
    return false;
}

void FrameClock::judge_held(std::vector<Held>& held) {
    const auto now = steady_clock::now();
    std::erase_if(held, [&](Held& h) {
        // It returned, and was judged there (its lane may be running it again by now). The
        // watchdog's copy of the job goes on the relay's thread, as the lanes' do.
        if (h.job->inside.load(std::memory_order_acquire) != h.run) {
            h.lane->relay->release(std::move(h.job));
            return true;
        }
        // The model's batch is every call's: it is only skipped until it returns.
        if (h.job->phase == Phase::model || h.job->judged.load(std::memory_order_relaxed)) return false;
        // Held up by the machine no longer (two looks in a row: one may fall between a holder's
        // release and its waiter's wake-up): from then on the hand-over counts, and the job is
        // judged as any other.
        const bool still = !h.excused || held_up(h, now);
        if (still) h.doubted = false;
        if (h.excused && !still && std::exchange(h.doubted, true)) {
            h.excused = false;
            if (count_loss(*h.job, now)) {
                drop_held(h, lost_too_often());
                return false;
            }
        }
        // Its budget of CPU burnt, as for a job that returns late; or `kStuck` gone inside it
        // while it waits on something other than a CPU or a holder the machine keeps from one.
        std::string why;
        if (cpu_since(h.cpu_clock, h.cpu_mark) >= kJobCpuLimit) {
            why = fmt::format("a rulat {} ms", as_ms(now - h.started));
        } else if (now - h.started >= kStuck && !h.excused && !runnable(h.tid)) {
            why = fmt::format("nu s-a întors în {} ms", as_ms(now - h.started));
        }
        if (!why.empty()) drop_held(h, why);
        return false;
    });
}

void FrameClock::drop_held(const Held& h, const std::string& why) {
    const std::string_view where = h.orphaned ? "; niciun fir nu a putut prelua firul: apelurile lui se ritmează singure"
                                              : "; celelalte apeluri ale firului au trecut pe un fir nou";
    if (!claim_fault(h.lane->faults, *h.job, h.lane->index, why, where)) return;
    tell_owner_elsewhere(h.job, why);
}

FrameClock::Registration FrameClock::every_tick(Phase phase, std::function<bool()> fn, Fault on_fault, unsigned lane,
                                                std::string owner) {
    return add(phase, [fn = std::move(fn)](bool) { return fn(); }, true, std::move(on_fault), lane, std::move(owner));
}

FrameClock::Registration FrameClock::every_pass(Phase phase, std::function<bool(bool)> fn, Fault on_fault,
                                                unsigned lane, std::string owner) {
    return add(phase, std::move(fn), false, std::move(on_fault), lane, std::move(owner));
}

FrameClock::Registration FrameClock::add(Phase phase, std::function<bool(bool)> fn, bool frame_only, Fault on_fault,
                                         unsigned lane, std::string owner) {
    auto job = std::make_shared<Job>();
    job->phase = phase;
    job->frame_only = frame_only;
    job->fn = std::move(fn);
    job->on_fault = std::move(on_fault);
    job->owner = std::move(owner);
    const auto& l = lanes_[lane % lanes_.size()];
    {
        std::lock_guard lock(l->mu);
        l->jobs[static_cast<std::size_t>(phase)].push_back(job);
    }
    l->cv.notify_all();
    return Registration(l, std::move(job));
}

FrameClock::Registration& FrameClock::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        lane_ = std::move(other.lane_);
        job_ = std::move(other.job_);
    }
    return *this;
}

void FrameClock::Registration::reset() {
    if (!job_) return;
    job_->cancelled.store(true, std::memory_order_relaxed);
    std::shared_ptr<Job> removed;  // destroyed outside the lock: its function may own anything
    if (auto lane = lane_.lock()) {
        std::lock_guard lock(lane->mu);
        auto& list = lane->jobs[static_cast<std::size_t>(job_->phase)];
        if (auto it = std::find(list.begin(), list.end(), job_); it != list.end()) {
            removed = std::move(*it);
            list.erase(it);
        }
    }
    job_.reset();
    lane_.reset();
}

void FrameClock::tick() {
    for (const auto& lane : lanes_) pass(*lane, lane->manual, true, std::chrono::milliseconds(0));
}

bool FrameClock::behind(unsigned lane) const {
    const auto last = lanes_[lane % lanes_.size()]->last_pass.load(std::memory_order_relaxed);
    return last == 0 || steady_clock::now() - at(last) > kBehind;
}

std::uint64_t FrameClock::ticks() const { return lanes_.front()->frames.load(std::memory_order_relaxed); }

std::uint64_t FrameClock::faults() const {
    std::uint64_t n = 0;
    for (const auto& lane : lanes_) n += lane->faults.load(std::memory_order_relaxed);
    return n;
}

bool FrameClock::pass(Lane& lane, Worker& w, bool frame, std::chrono::milliseconds period) {
    const auto pass_started = steady_clock::now();
    lane.last_pass.store(pass_started.time_since_epoch().count(), std::memory_order_relaxed);
    // While a call's job is suspected of keeping the lane late, what this pass waits for a CPU.
    std::optional<std::chrono::nanoseconds> wait_mark;
    if (pass_started < lane.suspect_until) wait_mark = cpu_wait(w.schedstat);
    {
        std::lock_guard lock(lane.mu);
        w.running.clear();
        for (const auto& list : lane.jobs) w.running.insert(w.running.end(), list.begin(), list.end());
    }
    // The thread's CPU time, read again whenever a millisecond has passed since: a job past its
    // budget is then charged with at most a millisecond of the jobs before it.
    auto mark_wall = steady_clock::time_point{};
    auto mark_cpu = steady_clock::duration{};
    bool dropped = false;
    // The call's job that ran longest in this pass (a place in `running`), and how long.
    std::optional<std::size_t> longest;
    steady_clock::duration longest_took{};
    for (std::size_t i = 0; i < w.running.size(); ++i) {
        Job& job = *w.running[i];
        if (job.cancelled.load(std::memory_order_relaxed)) {
            dropped = true;  // dropped while a thread the lane left was inside it
            continue;
        }
        if (job.frame_only && !frame) continue;
        // Still inside a thread the lane was taken from: it comes back once it returns.
        if (job.inside.load(std::memory_order_acquire) != 0) continue;
        const auto started = steady_clock::now();
        if (started - mark_wall > std::chrono::milliseconds(1)) {
            mark_wall = started;
            mark_cpu = thread_cpu();
            w.cpu_mark.store(std::chrono::duration_cast<std::chrono::nanoseconds>(mark_cpu).count(),
                             std::memory_order_relaxed);
        }
        w.job_at.store(i, std::memory_order_relaxed);
        w.extra_budget.store(0, std::memory_order_relaxed);
        w.job_started.store(started.time_since_epoch().count(), std::memory_order_relaxed);
        const std::uint64_t run = ++lane.runs;
        job.inside.store(run, std::memory_order_relaxed);
        w.in_job.store(run, std::memory_order_release);
        bool keep = false;
        std::string fault;
        try {
            keep = job.fn(frame);
        } catch (const JobFault& e) {
            fault = e.what();
        } catch (const std::exception& e) {
            fault = fmt::format("a aruncat: {}", e.what());
        } catch (...) {
            fault = "a aruncat o excepție necunoscută";
        }
        const bool lost_lane = w.in_job.exchange(0, std::memory_order_acq_rel) == Worker::kTaken;
        if (fault.empty() && job.phase != Phase::model) {
            // Past its budget in wall time and in the thread's own CPU (a thread that only
            // waited for a CPU has not used it): the job is broken. The model's batch is every
            // call's, and its lateness is the sessions' to absorb.
            const auto took = steady_clock::now() - started;
            if (took >= kJobBudget && thread_cpu() - mark_cpu >= kJobCpuLimit)
                fault = fmt::format("a rulat {} ms", as_ms(took));
            if (took > longest_took) {
                longest = i;
                longest_took = took;
            }
        }
        if (!fault.empty()) {
            if (claim_fault(lane.faults, job, lane.index, fault)) {
                // A manual clock's owner ticks it and may wait; a lane's thread must not.
                if (period > std::chrono::milliseconds(0)) {
                    tell_owner_elsewhere(w.running[i], fault);
                } else {
                    tell_owner(job.on_fault, fault);
                }
            }
            keep = false;
        }
        if (!keep) {
            job.cancelled.store(true, std::memory_order_relaxed);
            dropped = true;
        }
        const bool judged = job.judged.load(std::memory_order_acquire);
        job.inside.store(0, std::memory_order_release);
        if (lost_lane) {
            // Another thread passes the lane now (and drops this job if it is done), or none does
            // yet (`run` sees to it). A call's job held up, not dropped, says so the first time.
            lane.abandoned.fetch_sub(1, std::memory_order_relaxed);
            if (!judged && job.phase != Phase::model && !job.came_back_logged.exchange(true, std::memory_order_relaxed)) {
                logger().warn("motor: {} s-a întors după {} ms; celelalte apeluri ale firului trecuseră pe alt fir",
                              job_name(job, lane.index), as_ms(steady_clock::now() - started));
            }
            return false;
        }
    }
    if (dropped) {
        std::vector<std::shared_ptr<Job>> removed;
        {
            std::lock_guard lock(lane.mu);
            for (auto& list : lane.jobs) {
                auto keep = std::stable_partition(list.begin(), list.end(), [](const auto& j) {
                    return !j->cancelled.load(std::memory_order_relaxed);
                });
                std::move(keep, list.end(), std::back_inserter(removed));
                list.erase(keep, list.end());
            }
        }
        let_go(lane, removed);
    }
    if (period > std::chrono::milliseconds(0) && longest) {
        judge_slow_pass(lane, w, w.running[*longest], longest_took, pass_started, wait_mark, period);
    }
    let_go(lane, w.running);
    ++lane.passes;
    if (frame) lane.frames.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void FrameClock::judge_slow_pass(Lane& lane, Worker& w, const std::shared_ptr<Job>& job, steady_clock::duration took,
                                 steady_clock::time_point started, std::optional<std::chrono::nanoseconds> wait_mark,
                                 std::chrono::milliseconds period) {
    // Cheap first: the pass outlasted its period, because of this job's run of half a period or
    // more (without it the pass would have fit). A call's job takes microseconds, so on time this
    // ends here, with no read of the thread's statistics.
    const auto now = steady_clock::now();
    const auto pass_took = now - started;
    if (pass_took < period || took < period / 2 || pass_took - took >= period ||
        job->cancelled.load(std::memory_order_relaxed)) {
        return;
    }
    // Suspected: the next passes read their thread's wait for a CPU. This one counts only when it
    // read it at its start, and only for the time it did not spend waiting for a CPU: a thread
    // kept waiting by a busy machine blames nobody.
    lane.suspect_until = now + kKeptLateGap;
    if (!wait_mark) return;
    const auto waited = cpu_wait(w.schedstat);
    if (!waited || pass_took - (*waited - *wait_mark) < period) return;
    auto slow = lane.slow_job.lock();
    if (slow != job || started - lane.slow_seen > kKeptLateGap) {
        lane.slow_job = job;
        lane.slow_since = started;
    }
    lane.slow_seen = started;
    if (started - lane.slow_since >= kKeptLate && !job->kept_late_logged.exchange(true, std::memory_order_relaxed)) {
        logger().warn("motor: {} ține firul în urmă de {} ms: ia {} ms din trecerile lui de {} ms; celelalte apeluri "
                      "ale firului își primesc trecerile mai târziu",
                      job_name(*job, lane.index), as_ms(started - lane.slow_since), as_ms(took), period.count());
    }
}

void FrameClock::allow_for_windows(std::size_t windows) {
    if (this_thread_extra_budget == nullptr) return;
    const auto extra = std::chrono::nanoseconds(kModelWindowBudget) * static_cast<std::int64_t>(windows);
    this_thread_extra_budget->store(extra.count(), std::memory_order_relaxed);
}

std::shared_ptr<audio::SileroBatch> FrameClock::speech_batch(const std::shared_ptr<const audio::SileroModel>& model,
                                                             unsigned lane) {
    lane %= lanes();
    std::lock_guard lock(batches_mu_);
    const auto key = std::make_pair(model.get(), lane);
    auto it = batches_.find(key);
    if (it != batches_.end()) return it->second.first;
    auto batch = std::make_shared<audio::SileroBatch>(model);
    // The batch catches its own failures: the windows of a pass that failed get no answer, and
    // their frames are judged on the level.
    auto job = every_pass(Phase::model, [batch](bool) {
        batch->run_pass(&FrameClock::allow_for_windows);
        return true;
    }, {}, lane, "modelul de vorbire");
    batches_.emplace(key, std::make_pair(batch, std::move(job)));
    return batch;
}

}  // namespace vortell::engine
