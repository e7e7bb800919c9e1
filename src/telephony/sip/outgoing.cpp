/*
 * Carries samples from the producer to the consumer through a ring indexed by two running
 * counters, with a locked overflow buffer behind it. The counters only grow; `mask_` turns them
 * into ring offsets, and their difference is the fill level. Each side stores only its own
 * counter, so `clear` leaves a position for `take` to act on.
 */
#include "telephony/sip/outgoing.h"

#include <algorithm>
#include <bit>

namespace vortell::telephony::sip {

// The mask works only for powers of two: a capacity of 5 gives 8 slots and mask 7. `ring_` is
// declared before `mask_`, so its size is known here.
OutgoingAudio::OutgoingAudio(std::size_t capacity)
    : ring_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(ring_.size() - 1) {}

void OutgoingAudio::push(std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    // While overflow is waiting, even a push that would fit the ring goes behind it; otherwise
    // newer samples would overtake older ones.
    if (!overflowing_.load(std::memory_order_acquire)) {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        const std::uint64_t free = ring_.size() - (w - read_.load(std::memory_order_acquire));
        if (samples.size() <= free) {
            const std::size_t offset = static_cast<std::size_t>(w & mask_);
            // The copy may wrap: with 8 slots, offset 6 and 4 samples, two go to the end and two
            // to the start.
            const std::size_t first = std::min(samples.size(), ring_.size() - offset);
            std::copy_n(samples.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(offset));
            std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), ring_.begin());
            // Published after the copies, so a consumer that sees the new count also sees the
            // samples.
            written_.store(w + samples.size(), std::memory_order_release);
            return;
        }
    }
    std::lock_guard lock(mu_);
    overflow_.insert(overflow_.end(), samples.begin(), samples.end());
    overflow_size_.store(overflow_.size(), std::memory_order_relaxed);
    overflowing_.store(true, std::memory_order_release);
}

void OutgoingAudio::clear() {
    std::lock_guard lock(mu_);
    overflow_.clear();
    overflow_size_.store(0, std::memory_order_relaxed);
    overflowing_.store(false, std::memory_order_release);
    // Set before `clears_` is bumped, so whoever sees the new count finds the matching position.
    clear_at_.store(written_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    clears_.fetch_add(1, std::memory_order_release);
}

void OutgoingAudio::discard() {
    std::lock_guard lock(mu_);
    overflow_.clear();
    overflow_size_.store(0, std::memory_order_relaxed);
    overflowing_.store(false, std::memory_order_release);
    // Everything written before now; the producer may go on writing meanwhile.
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    // The maximum keeps the position from moving backwards.
    read_.store(std::max(read_.load(std::memory_order_relaxed), w), std::memory_order_release);
}

void OutgoingAudio::skip_to(std::uint64_t position) {
    if (read_.load(std::memory_order_relaxed) < position) read_.store(position, std::memory_order_release);
}

std::size_t OutgoingAudio::pending() const {
    // Audio before a clear the consumer has not seen yet is already gone.
    const std::uint64_t r = std::max(read_.load(std::memory_order_acquire), clear_at_.load(std::memory_order_acquire));
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(w > r ? w - r : 0) + overflow_size_.load(std::memory_order_relaxed);
}

}  // namespace vortell::telephony::sip
