// A first-in first-out queue of 16-bit samples on a ring buffer: pushing and popping copy
// samples and never allocate while the queue stays within its capacity (it doubles when a push
// would overflow it, which a queue sized at session start rarely meets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vortell::engine::audio {

class SampleQueue {
public:
    explicit SampleQueue(std::size_t capacity = 0) { reserve(capacity); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return ring_.size(); }
    void reserve(std::size_t n);
    void clear() { head_ = size_ = 0; }

    void push(std::span<const std::int16_t> samples);
    std::int16_t front() const { return ring_[head_]; }
    std::int16_t pop() {
        const std::int16_t s = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return s;
    }
    // Drops the oldest samples until at most `n` remain.
    void keep_last(std::size_t n);
    // Moves everything, oldest first, to the end of `out`, leaving the queue empty.
    void drain_into(std::vector<std::int16_t>& out);

private:
    std::vector<std::int16_t> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vortell::engine::audio
