// How audio crosses from one thread to another on the 20 ms paths without a lock or an
// allocation: a single-producer, single-consumer queue on a fixed ring.
//
//   producer (one thread at a time) -> try_push(slice) -> ring -> read(max, fn) <- consumer
//
// The producer pushes whole slices: a slice that does not fit is refused whole, and the producer
// decides what a refusal means (drop it, take another path). The consumer reads what is there in
// one or two contiguous pieces straight out of the ring. Positions count the items ever written
// and read (64-bit, so they never wrap); the capacity is a power of two, fixed at construction,
// which is the only allocation.
//
// Memory order: the producer publishes its items with a release store of `written_` after
// copying them, the consumer frees room with a release store of `read_` after reading; each side
// reads the other's counter with acquire. Nothing else is shared.
//
// A second reader may look at the items without consuming them (`attach_looker`, `look`): the
// producer then also waits for it, so an item it has not looked at yet is never overwritten. It
// sees every item pushed since it attached, whatever the consumer did with them.
//
// Threads: one producer, one consumer and one looker at a time, each on any thread; two producers
// (or two consumers, or two lookers) at once corrupt it, so a user with more than one serialises
// them itself. `size`, `written` and `capacity` from anywhere.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vortell::engine::audio {

template <class T>
class SpscRing {
public:
    // `capacity` items, rounded up to a power of two (at least 2).
    explicit SpscRing(std::size_t capacity)
        : capacity_(std::bit_ceil(std::max<std::size_t>(capacity, 2))),
          mask_(capacity_ - 1),
          items_(std::make_unique<T[]>(capacity_)) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Items queued now (exact for the consumer; a snapshot elsewhere).
    std::size_t size() const {
        return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
    }
    bool empty() const { return size() == 0; }
    // Items ever pushed: the producer's position.
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    // Items ever consumed (read or discarded): the consumer's position.
    std::uint64_t consumed() const { return read_.load(std::memory_order_acquire); }

    // ---- producer ----
    // Room for more items now.
    std::size_t room() const {
        return capacity_ - static_cast<std::size_t>(written_.load(std::memory_order_relaxed) - oldest());
    }
    // Queues all of `items`, or nothing when they do not fit.
    bool try_push(std::span<const T> items) {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        if (items.size() > capacity_ - static_cast<std::size_t>(w - oldest())) return false;
        const auto at = static_cast<std::size_t>(w & mask_);
        const std::size_t first = std::min(items.size(), capacity_ - at);
        std::copy_n(items.data(), first, items_.get() + at);
        std::copy_n(items.data() + first, items.size() - first, items_.get());
        written_.store(w + items.size(), std::memory_order_release);
        return true;
    }
    // Queues `n` items produced in place by `fill(span)`, called for one or two pieces in order;
    // false (and `fill` not called) when they do not fit.
    template <class Fill>
    bool try_push_with(std::size_t n, Fill&& fill) {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        if (n > capacity_ - static_cast<std::size_t>(w - oldest())) return false;
        const auto at = static_cast<std::size_t>(w & mask_);
        const std::size_t first = std::min(n, capacity_ - at);
        fill(std::span<T>(items_.get() + at, first));
        if (n > first) fill(std::span<T>(items_.get(), n - first));
        written_.store(w + n, std::memory_order_release);
        return true;
    }

    // ---- consumer ----
    // Hands at most `max` of the queued items, oldest first, to `fn(span<const T>)` (one or two
    // pieces) and consumes them; the number handed over.
    template <class Fn>
    std::size_t read(std::size_t max, Fn&& fn) {
        return hand_over(read_, max, fn);
    }
    // Drops everything queued now.
    void discard() { read_.store(written_.load(std::memory_order_acquire), std::memory_order_release); }

    // ---- the looker ----
    // From now on the looker sees every item from position `from` (at least the consumer's
    // position, at most the producer's) on, and the producer waits for it.
    void attach_looker(std::uint64_t from) {
        look_.store(from, std::memory_order_release);
        looking_.store(true, std::memory_order_release);
    }
    // The producer no longer waits for the looker, which must not look again.
    void detach_looker() { looking_.store(false, std::memory_order_release); }
    // Hands at most `max` of the items the looker has not seen, oldest first, to `fn(span<const T>)`
    // (one or two pieces) and counts them as seen; the number handed over.
    template <class Fn>
    std::size_t look(std::size_t max, Fn&& fn) {
        return hand_over(look_, max, fn);
    }
    // Items ever seen by the looker.
    std::uint64_t looked() const { return look_.load(std::memory_order_acquire); }

private:
    // Hands the items from `cursor` to the producer's position (at most `max`), oldest first, to
    // `fn(span<const T>)` in one or two pieces, and moves `cursor` past them.
    template <class Fn>
    std::size_t hand_over(std::atomic<std::uint64_t>& cursor, std::size_t max, Fn& fn) {
        const std::uint64_t r = cursor.load(std::memory_order_relaxed);
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(written_.load(std::memory_order_acquire) - r, max));
        if (n == 0) return 0;
        const auto at = static_cast<std::size_t>(r & mask_);
        const std::size_t first = std::min(n, capacity_ - at);
        fn(std::span<const T>(items_.get() + at, first));
        if (n > first) fn(std::span<const T>(items_.get(), n - first));
        cursor.store(r + n, std::memory_order_release);
        return n;
    }

    // The position before which items may be overwritten.
    std::uint64_t oldest() const {
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        if (!looking_.load(std::memory_order_acquire)) return r;
        return std::min(r, look_.load(std::memory_order_acquire));
    }

    const std::size_t capacity_;
    const std::size_t mask_;
    std::unique_ptr<T[]> items_;
    // On lines of their own: the producer writes one, the consumer the other.
    alignas(64) std::atomic<std::uint64_t> written_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
    alignas(64) std::atomic<std::uint64_t> look_{0};
    std::atomic<bool> looking_{false};
};

using SampleRing = SpscRing<std::int16_t>;

}  // namespace vortell::engine::audio
