/*
 * Grows, fills and trims a ring whose queued samples start at head_ and run for size_ slots,
 * wrapping past the end.
 */
#include "engine/audio/sample_queue.h"

#include <algorithm>

namespace vortell::engine::audio {

void SampleQueue::reserve(std::size_t n) {
    if (n <= ring_.size()) return;
    std::vector<std::int16_t> bigger(n);
    // Unwraps while copying: with 4 slots, head_ 3 and size_ 2, old slots 3 and 0 become 0 and 1.
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(bigger);
    head_ = 0;
}

void SampleQueue::push(std::span<const std::int16_t> samples) {
    // Also keeps the modulo below from dividing by zero while the capacity is 0.
    if (samples.empty()) return;
    if (size_ + samples.size() > ring_.size()) reserve(std::max(2 * ring_.size(), size_ + samples.size()));
    std::size_t tail = (head_ + size_) % ring_.size();
    for (std::int16_t s : samples) {
        ring_[tail] = s;
        if (++tail == ring_.size()) tail = 0;
    }
    size_ += samples.size();
}

void SampleQueue::keep_last(std::size_t n) {
    if (size_ <= n) return;
    const std::size_t drop = size_ - n;
    head_ = (head_ + drop) % ring_.size();
    size_ = n;
}

void SampleQueue::drain_into(std::vector<std::int16_t>& out) {
    out.reserve(out.size() + size_);
    while (size_ > 0) out.push_back(pop());
}

}  // namespace vortell::engine::audio
