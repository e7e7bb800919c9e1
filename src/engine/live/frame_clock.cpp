#include "engine/live/frame_clock.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <pthread.h>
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
using frame_clock_impl::job_name;
using frame_clock_impl::tell_owner_elsewhere;

namespace {

// On a lane's thread, what the job under way may use past `kJobBudget` (`allow_for_windows`).
thread_local std::atomic<std::int64_t>* this_thread_extra_budget = nullptr;

unsigned default_lanes() { return std::clamp(runtime::usable_cpus() / 2, 1u, 4u); }

steady_clock::duration thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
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

void tell_owner(const FrameClock::Fault& on_fault, const std::string& why) {
    if (!on_fault) return;
    try {
        on_fault(why);
    } catch (...) {
        frames_logger().error("motor: apelul lucrării oprite nu a putut fi anunțat");
    }
}

}  // namespace

namespace frame_clock_impl {

long long as_ms(steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

steady_clock::time_point at(std::int64_t ticks) { return steady_clock::time_point(steady_clock::duration(ticks)); }

std::string job_name(const FrameClock::Job& job, unsigned lane) {
    return fmt::format("{}{}lucrarea din faza „{}” a ceasului cadrelor (firul {})", job.owner,
                       job.owner.empty() ? "" : ": ", phase_name(job.phase), lane);
}

bool claim_fault(std::atomic<std::uint64_t>& faults, FrameClock::Job& job, unsigned lane, const std::string& why,
                 std::string_view where) {
    job.cancelled.store(true, std::memory_order_relaxed);
    if (job.judged.exchange(true, std::memory_order_acq_rel)) return false;
    faults.fetch_add(1, std::memory_order_relaxed);
    frames_logger().error("motor: {} {}; se oprește{}{}", job_name(job, lane), why,
                   job.on_fault ? ", iar apelul se încheie cu eroare" : "", where);
    return true;
}

void tell_owner_elsewhere(const std::shared_ptr<FrameClock::Job>& job, const std::string& why) {
    if (!job->on_fault) return;
    try {
        std::thread([job, why] { tell_owner(job->on_fault, why); }).detach();
    } catch (...) {
        tell_owner(job->on_fault, why);
    }
}

}  // namespace frame_clock_impl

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
    // Made here, on the thread that starts the clock (frames_logger says why).
    (void)frames_logger();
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
            frames_logger().warn("motor: ceasul cadrelor (firul {}) se oprește fără firul blocat într-o lucrare", lane->index);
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
            frames_logger().info("motor: ceasul cadrelor (firul {}) rulează cu prioritatea {}", lane.index, *raised);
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
            frames_logger().warn("motor: ceasul cadrelor (firul {}) întârzie cu {} ms; apelurile lui se ritmează singure",
                          lane.index, as_ms(late));
        } else if (lane.late && late < kPass) {
            lane.late = false;
            frames_logger().info("motor: ceasul cadrelor (firul {}) merge din nou la timp (a întârziat {} ms)", lane.index,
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
                frames_logger().warn("motor: {} s-a întors după {} ms; celelalte apeluri ale firului trecuseră pe alt fir",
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
        frames_logger().warn("motor: {} ține firul în urmă de {} ms: ia {} ms din trecerile lui de {} ms; celelalte apeluri "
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
