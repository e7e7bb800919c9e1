// A queue of samples from one producer to one consumer that never refuses: the lock-free ring of
// spsc_ring.h on the usual path, and an overflow buffer under a mutex when the ring is full (the
// consumer has stalled), so nothing is ever lost and only that rare path locks or allocates.
//
// Order: the ring always holds older samples than the overflow, because the producer goes back to
// the ring only once the consumer has emptied the overflow.
//
// The consumer holds the mutex only to swap the overflow out, never while it hands the samples on:
// the producer is a call's session, and a consumer that fell behind (a writer kept from the CPU by
// a busy machine) would otherwise hold it for as long as it takes to go through the backlog.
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
        // What reached the ring before the producer turned to the overflow goes first; while the
        // overflow is in use the producer adds nothing to the ring, so this needs no lock.
        ring_.read(std::numeric_limits<std::size_t>::max(), fn);
        {
            std::lock_guard lock(mu_);
            taken_.swap(overflow_);
            overflow_size_.store(0, std::memory_order_relaxed);
            overflowing_.store(false, std::memory_order_release);
        }
        // Older than anything the producer puts in the ring from now on, which waits for the next take.
        if (!taken_.empty()) fn(std::span<const std::int16_t>(taken_));
        taken_.clear();
    }

    // ---- anyone ----
    std::size_t pending() const { return ring_.size() + overflow_size_.load(std::memory_order_relaxed); }

private:
    SampleRing ring_;
    std::atomic<bool> overflowing_{false};
    std::atomic<std::size_t> overflow_size_{0};
    std::mutex mu_;
    std::vector<std::int16_t> overflow_;  // GUARDED_BY(mu_)
    std::vector<std::int16_t> taken_;     // the consumer's: the overflow swapped out, being handed on
};

}  // namespace vortell::engine::audio
