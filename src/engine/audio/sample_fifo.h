// A queue of samples from one producer to one consumer that never refuses: the lock-free ring of
// spsc_ring.h on the usual path, and an overflow buffer under a mutex when the ring is full (the
// consumer has stalled), so nothing is ever lost and only that rare path locks or allocates.
//
// Order: the ring always holds older samples than the overflow, because the producer goes back to
// the ring only once the consumer has emptied the overflow.
//
// Threads: `push` from one thread at a time, `take` from one thread at a time; `pending` from
// anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "engine/audio/spsc_ring.h"

namespace vortell::engine::audio {

class SampleFifo {
public:
    explicit SampleFifo(std::size_t capacity) : ring_(capacity) {}

    // ---- producer ----
    void push(std::span<const std::int16_t> samples) {
        if (samples.empty()) return;
        if (!overflowing_.load(std::memory_order_acquire) && ring_.try_push(samples)) return;
        std::lock_guard lock(mu_);
        overflow_.insert(overflow_.end(), samples.begin(), samples.end());
        overflow_size_.store(overflow_.size(), std::memory_order_relaxed);
        overflowing_.store(true, std::memory_order_release);
    }

    // ---- consumer ----
    // Hands everything queued, oldest first, to `fn(span)` (in one or more pieces).
    template <class Fn>
    void take(Fn&& fn) {
        ring_.read(std::numeric_limits<std::size_t>::max(), fn);
        if (!overflowing_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(mu_);
        // What reached the ring before the producer turned to the overflow goes first.
        ring_.read(std::numeric_limits<std::size_t>::max(), fn);
        if (!overflow_.empty()) fn(std::span<const std::int16_t>(overflow_));
        overflow_.clear();
        overflow_size_.store(0, std::memory_order_relaxed);
        overflowing_.store(false, std::memory_order_release);
    }

    // ---- anyone ----
    std::size_t pending() const { return ring_.size() + overflow_size_.load(std::memory_order_relaxed); }

private:
    SampleRing ring_;
    std::atomic<bool> overflowing_{false};
    std::atomic<std::size_t> overflow_size_{0};
    std::mutex mu_;
    std::vector<std::int16_t> overflow_;  // GUARDED_BY(mu_)
};

}  // namespace vortell::engine::audio
