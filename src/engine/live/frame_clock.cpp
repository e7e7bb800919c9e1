#include "engine/live/frame_clock.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "engine/common/log_impl.h"
#include "platform/runtime/thread_priority.h"

namespace vortell::engine {

using std::chrono::steady_clock;

struct FrameClock::Job {
    Phase phase = Phase::session;
    bool frame_only = false;  // runs on the pass that starts a frame only
    std::function<bool(bool)> fn;
    Fault on_fault;
    std::atomic<bool> cancelled{false};
};

struct FrameClock::Lane {
    unsigned index = 0;
    std::mutex mu;
    std::condition_variable cv;  // a job came, or the clock stops
    std::array<std::vector<std::shared_ptr<Job>>, 3> jobs;  // GUARDED_BY(mu), by phase
    bool stopping = false;                                  // GUARDED_BY(mu)
    std::vector<std::shared_ptr<Job>> running;  // the pass's copy (the pass's thread only)
    std::uint64_t passes = 0;                   // the pass's thread only
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::int64_t> last_pass{0};  // [steady clock ticks] when the last pass began; 0: none yet
    bool late = false;  // in a late episode (the lane's thread only)
    std::thread thread;

    // No call's job: the model's batches have nothing to judge either.
    bool idle_locked() const {
        return jobs[static_cast<std::size_t>(Phase::drain)].empty() && jobs[static_cast<std::size_t>(Phase::session)].empty();
    }
};

namespace {

unsigned default_lanes() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(std::clamp(cpus / 2, 1, 4));
}

steady_clock::duration thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

long long as_ms(steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::shared_ptr<FrameClock> FrameClock::manual(unsigned lanes) {
    std::shared_ptr<FrameClock> clock(new FrameClock());
    for (unsigned i = 0; i < std::max(lanes, 1u); ++i) {
        auto lane = std::make_shared<Lane>();
        lane->index = i;
        clock->lanes_.push_back(std::move(lane));
    }
    return clock;
}

std::shared_ptr<FrameClock> FrameClock::start(Options options) {
    auto clock = manual(options.lanes == 0 ? default_lanes() : options.lanes);
    const auto pass = std::max(options.pass, std::chrono::milliseconds(1));
    for (const auto& lane : clock->lanes_) {
        lane->thread = std::thread([c = clock.get(), l = lane.get(), pass] { c->run(*l, pass); });
    }
    return clock;
}

FrameClock::~FrameClock() {
    for (const auto& lane : lanes_) {
        {
            std::lock_guard lock(lane->mu);
            lane->stopping = true;
        }
        lane->cv.notify_all();
    }
    for (const auto& lane : lanes_)
        if (lane->thread.joinable()) lane->thread.join();
    // The batches' jobs go before the lanes they are registered on.
    std::lock_guard lock(batches_mu_);
    batches_.clear();
}

void FrameClock::run(Lane& lane, std::chrono::milliseconds pass_period) {
    ::pthread_setname_np(::pthread_self(), "vortell-frames");
    // Every call's model and nudges pass here: with RealtimeKit a raised priority, so that another
    // program's busy threads on the same CPUs do not hold the calls back.
    if (auto raised = runtime::raise_this_thread(runtime::kRaisedLaneNice); raised) {
        logger().info("motor: ceasul cadrelor (firul {}) rulează cu prioritatea {}", lane.index, *raised);
    }
    auto next = steady_clock::now() + pass_period;
    for (;;) {
        {
            std::unique_lock lock(lane.mu);
            if (lane.idle_locked()) {
                // Nothing to do until a job comes: no wake-ups while no call is up.
                lane.cv.wait(lock, [&] { return lane.stopping || !lane.idle_locked(); });
                next = steady_clock::now();
            } else {
                lane.cv.wait_until(lock, next, [&] { return lane.stopping; });
            }
            if (lane.stopping) return;
        }
        const auto now = steady_clock::now();
        const auto late = now - next;
        if (late >= kLate && !lane.late) {
            lane.late = true;
            logger().warn("motor: ceasul cadrelor (firul {}) întârzie cu {} ms; apelurile lui se ritmează singure",
                          lane.index, as_ms(late));
        } else if (lane.late && late < kPass) {
            lane.late = false;
            logger().info("motor: ceasul cadrelor (firul {}) merge din nou la timp", lane.index);
        }
        pass(lane, lane.passes % kPassesPerFrame == 0);
        next += pass_period;
        // After a stall the passes go on from now: the sessions take all the audio that waited at
        // their next nudge, so a burst of passes would only add wake-ups.
        if (steady_clock::now() > next + kPeriod) next = steady_clock::now();
    }
}

FrameClock::Registration FrameClock::every_tick(Phase phase, std::function<bool()> fn, Fault on_fault, unsigned lane) {
    return add(phase, [fn = std::move(fn)](bool) { return fn(); }, true, std::move(on_fault), lane);
}

FrameClock::Registration FrameClock::every_pass(Phase phase, std::function<bool(bool)> fn, Fault on_fault,
                                                unsigned lane) {
    return add(phase, std::move(fn), false, std::move(on_fault), lane);
}

FrameClock::Registration FrameClock::add(Phase phase, std::function<bool(bool)> fn, bool frame_only, Fault on_fault,
                                         unsigned lane) {
    auto job = std::make_shared<Job>();
    job->phase = phase;
    job->frame_only = frame_only;
    job->fn = std::move(fn);
    job->on_fault = std::move(on_fault);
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
    for (const auto& lane : lanes_) pass(*lane, true);
}

bool FrameClock::behind(unsigned lane) const {
    const auto last = lanes_[lane % lanes_.size()]->last_pass.load(std::memory_order_relaxed);
    return last == 0 || steady_clock::now() - steady_clock::time_point(steady_clock::duration(last)) > kBehind;
}

std::uint64_t FrameClock::ticks() const { return lanes_.front()->frames.load(std::memory_order_relaxed); }

void FrameClock::pass(Lane& lane, bool frame) {
    lane.last_pass.store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    {
        std::lock_guard lock(lane.mu);
        lane.running.clear();
        for (const auto& list : lane.jobs) lane.running.insert(lane.running.end(), list.begin(), list.end());
    }
    // The thread's CPU time, read again whenever a millisecond has passed since: a job past its
    // budget is then charged with at most a millisecond of the jobs before it.
    auto mark_wall = steady_clock::time_point{};
    auto mark_cpu = steady_clock::duration{};
    bool dropped = false;
    for (const auto& job : lane.running) {
        if (job->cancelled.load(std::memory_order_relaxed)) continue;
        if (job->frame_only && !frame) continue;
        const auto started = steady_clock::now();
        if (started - mark_wall > std::chrono::milliseconds(1)) {
            mark_wall = started;
            mark_cpu = thread_cpu();
        }
        bool keep = false;
        std::string fault;
        try {
            keep = job->fn(frame);
        } catch (const std::exception& e) {
            fault = fmt::format("a aruncat: {}", e.what());
        } catch (...) {
            fault = "a aruncat o excepție necunoscută";
        }
        if (fault.empty() && job->phase != Phase::model) {
            // Past its budget in wall time and in the thread's own CPU (a thread that only
            // waited for a CPU has not used it): the job is broken. The model's batch is every
            // call's, and its lateness is the sessions' to absorb.
            const auto took = steady_clock::now() - started;
            if (took >= kJobBudget && thread_cpu() - mark_cpu >= kJobBudget)
                fault = fmt::format("a rulat {} ms", as_ms(took));
        }
        if (!fault.empty()) {
            faults_.fetch_add(1, std::memory_order_relaxed);
            logger().error("motor: o lucrare a ceasului cadrelor {}; se oprește, iar apelul ei se încheie", fault);
            if (job->on_fault) {
                try {
                    job->on_fault(fault);
                } catch (...) {
                    logger().error("motor: apelul lucrării oprite nu a putut fi anunțat");
                }
            }
            keep = false;
        }
        if (!keep) {
            job->cancelled.store(true, std::memory_order_relaxed);
            dropped = true;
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
    }
    lane.running.clear();
    ++lane.passes;
    if (frame) lane.frames.fetch_add(1, std::memory_order_relaxed);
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
        batch->run_pass();
        return true;
    }, {}, lane);
    batches_.emplace(key, std::make_pair(batch, std::move(job)));
    return batch;
}

}  // namespace vortell::engine
