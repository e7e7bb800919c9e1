#include "engine/live/frame_clock.h"

#include <algorithm>
#include <array>

#include <pthread.h>

namespace vortell::engine {

struct FrameClock::Job {
    Phase phase = Phase::session;
    std::function<bool()> fn;
    std::atomic<bool> cancelled{false};
};

struct FrameClock::State {
    std::mutex mu;
    std::array<std::vector<std::shared_ptr<Job>>, 3> jobs;  // GUARDED_BY(mu), by phase
};

FrameClock::FrameClock() : state_(std::make_shared<State>()) {}

std::shared_ptr<FrameClock> FrameClock::manual() { return std::shared_ptr<FrameClock>(new FrameClock()); }

std::shared_ptr<FrameClock> FrameClock::start(std::chrono::milliseconds period) {
    std::shared_ptr<FrameClock> clock(new FrameClock());
    clock->thread_ = std::thread([c = clock.get(), period] { c->run(period); });
    return clock;
}

FrameClock::~FrameClock() {
    {
        std::lock_guard lock(stop_mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The batches' jobs go before the state they are registered in.
    std::lock_guard lock(batches_mu_);
    batches_.clear();
}

void FrameClock::run(std::chrono::milliseconds period) {
    ::pthread_setname_np(::pthread_self(), "vortell-frames");
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        {
            std::unique_lock lock(stop_mu_);
            if (stop_cv_.wait_until(lock, next, [&] { return stopping_; })) return;
        }
        tick();
        next += period;
        // After a stall the ticks go on from now: the sessions take all the audio that waited at
        // their next tick, so a burst of ticks would only add wake-ups.
        const auto now = std::chrono::steady_clock::now();
        if (now > next + period) next = now;
    }
}

FrameClock::Registration FrameClock::every_tick(Phase phase, std::function<bool()> fn) {
    auto job = std::make_shared<Job>();
    job->phase = phase;
    job->fn = std::move(fn);
    {
        std::lock_guard lock(state_->mu);
        state_->jobs[static_cast<std::size_t>(phase)].push_back(job);
    }
    return Registration(state_, std::move(job));
}

FrameClock::Registration& FrameClock::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        clock_ = std::move(other.clock_);
        job_ = std::move(other.job_);
    }
    return *this;
}

void FrameClock::Registration::reset() {
    if (!job_) return;
    job_->cancelled.store(true, std::memory_order_relaxed);
    std::shared_ptr<Job> removed;  // destroyed outside the lock: its function may own anything
    if (auto state = clock_.lock()) {
        std::lock_guard lock(state->mu);
        auto& list = state->jobs[static_cast<std::size_t>(job_->phase)];
        if (auto it = std::find(list.begin(), list.end(), job_); it != list.end()) {
            removed = std::move(*it);
            list.erase(it);
        }
    }
    job_.reset();
    clock_.reset();
}

void FrameClock::tick() {
    {
        std::lock_guard lock(state_->mu);
        running_.clear();
        for (const auto& list : state_->jobs) running_.insert(running_.end(), list.begin(), list.end());
    }
    bool dropped = false;
    for (const auto& job : running_) {
        if (job->cancelled.load(std::memory_order_relaxed)) continue;
        if (!job->fn()) {
            job->cancelled.store(true, std::memory_order_relaxed);
            dropped = true;
        }
    }
    if (dropped) {
        std::vector<std::shared_ptr<Job>> removed;
        {
            std::lock_guard lock(state_->mu);
            for (auto& list : state_->jobs) {
                auto keep = std::stable_partition(list.begin(), list.end(), [](const auto& j) {
                    return !j->cancelled.load(std::memory_order_relaxed);
                });
                std::move(keep, list.end(), std::back_inserter(removed));
                list.erase(keep, list.end());
            }
        }
    }
    running_.clear();
    ticks_.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<audio::SileroBatch> FrameClock::speech_batch(const std::shared_ptr<const audio::SileroModel>& model) {
    std::lock_guard lock(batches_mu_);
    auto it = batches_.find(model.get());
    if (it != batches_.end()) return it->second.first;
    auto batch = std::make_shared<audio::SileroBatch>(model);
    auto job = every_tick(Phase::model, [batch] {
        batch->run_pass();
        return true;
    });
    batches_.emplace(model.get(), std::make_pair(batch, std::move(job)));
    return batch;
}

}  // namespace vortell::engine
