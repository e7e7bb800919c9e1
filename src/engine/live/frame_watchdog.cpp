// The frame clock's watchdog (frame_clock.h says what it does): its thread's looks at the lanes,
// the hand-over of a lane whose job holds it, and the judgement of a job left inside a thread the
// lane was taken from, read from what the kernel shows of that thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "engine/common/log_impl.h"
#include "engine/live/frame_clock_impl.h"
#include "platform/runtime/thread_priority.h"

namespace vortell::engine {

using std::chrono::steady_clock;
using frame_clock_impl::as_ms;
using frame_clock_impl::at;
using frame_clock_impl::claim_fault;
using frame_clock_impl::held_up;
using frame_clock_impl::job_name;
using frame_clock_impl::kernel_view;
using frame_clock_impl::SchedTimes;
using frame_clock_impl::ThreadView;
using frame_clock_impl::tell_owner_elsewhere;

namespace {

// The CPU time a thread has used since `mark` (zero when its clock cannot be read).
std::chrono::nanoseconds cpu_since(const std::optional<clockid_t>& clock, std::chrono::nanoseconds mark) {
    timespec ts{};
    if (!clock || ::clock_gettime(*clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec) - mark;
}

// The text of /proc/self/task/<tid>/<file> into `buf` (at most `size` - 1 bytes, ended by a
// NUL); false when it can't be read. No allocation.
bool read_task_file(pid_t tid, const char* file, char* buf, std::size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), file);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
}

// Whether a thread of this process is running or waiting for a CPU ("R" in its stat), rather than
// waiting for something else (a lock, the disk, a peer). Unknown (no /proc): not. No allocation.
bool runnable(pid_t tid) {
    char buf[256];
    if (!read_task_file(tid, "stat", buf, sizeof buf)) return false;
    // "tid (name) S ...": the name may hold anything, so the state follows its last ')'.
    const char* end = std::strrchr(buf, ')');
    return end != nullptr && end[1] == ' ' && end[2] == 'R';
}

// A thread's scheduler statistics so far; none when unknown. No allocation.
std::optional<SchedTimes> sched_of(pid_t tid) {
    char buf[128];
    if (!read_task_file(tid, "schedstat", buf, sizeof buf)) return std::nullopt;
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
    char buf[256];
    if (!read_task_file(tid, "syscall", buf, sizeof buf)) return std::nullopt;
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

class KernelView final : public ThreadView {
public:
    bool runnable(pid_t tid) const override { return engine::runnable(tid); }
    std::optional<SchedTimes> sched(pid_t tid) const override { return sched_of(tid); }
    std::optional<pid_t> mutex_holder(pid_t tid) const override { return engine::mutex_holder(tid); }
    std::chrono::nanoseconds cpu_since(const std::optional<clockid_t>& clock,
                                       std::chrono::nanoseconds mark) const override {
        return engine::cpu_since(clock, mark);
    }
};

}  // namespace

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
            frames_logger().error("motor: ceasul cadrelor (firul {}) nu poate porni un fir nou: {}", lane->index, e.what());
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
        h.excused = held_up(h, now, kernel_view());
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
            frames_logger().error("motor: ceasul cadrelor (firul {}) are {} fire blocate în lucrări și niciunul liber; "
                           "apelurile lui se ritmează singure până se întoarce una",
                           lane->index, lane->abandoned.load(std::memory_order_relaxed));
        }
    }
    // A call's job is named once it is judged or comes back; the model's batch, now (at most once
    // per 10 s per lane: a model that keeps blocking).
    if (job.phase == Phase::model &&
        (lane->takeover_logged == steady_clock::time_point{} || now - lane->takeover_logged >= std::chrono::seconds(10))) {
        lane->takeover_logged = now;
        frames_logger().warn("motor: {} nu s-a întors de {} ms; {}", job_name(job, lane->index), as_ms(now - started),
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

namespace frame_clock_impl {

const ThreadView& kernel_view() {
    static const KernelView view;
    return view;
}

bool held_up(FrameClock::Held& h, steady_clock::time_point now, const ThreadView& view) {
    using C = FrameClock;
    if (now - h.started >= C::kHeldUpLimit || view.cpu_since(h.cpu_clock, h.cpu_mark) >= C::kHeldUpCpu) {
        return false;
    }
    // Runnable: the lock is its own now and it waits for a CPU, if it waited for one most of the
    // time since the last look (a thread that polls, sleeping between its looks, is runnable now
    // and then without waiting).
    const auto own = view.sched(h.tid);
    if (!own) return false;
    const auto since = now - h.own_seen;
    const auto waited = own->waited - h.own_waited;
    const bool first = h.own_seen == steady_clock::time_point{};
    h.own_seen = now;
    h.own_waited = own->waited;
    if (view.runnable(h.tid)) return !first && waited * 2 >= since;
    // The holder of the lock it waits for, or that one's holder when it waits for another lock
    // itself (a session's inbox lock, then the runtime's), a few steps at most.
    pid_t waiting = h.tid;
    for (int step = 0; step < 4; ++step) {
        const auto holder = view.mutex_holder(waiting);
        if (!holder) return false;
        if (!view.runnable(*holder)) {
            waiting = *holder;
            continue;
        }
        const auto times = view.sched(*holder);
        if (!times) return false;
        if (*holder != h.holder) {
            h.holder = *holder;
            h.holder_mark = times->ran;
        }
        // A holder that works (or spins) inside the lock is no machine's doing.
        return times->ran - h.holder_mark < C::kJobCpuLimit;
    }
    return false;
}

}  // namespace frame_clock_impl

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
        const bool still = !h.excused || held_up(h, now, kernel_view());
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

}  // namespace vortell::engine
