// The agent's audio on its way from the call session to the RTP send clock.
//
// One producer (the session: `push`, `clear`) and one consumer (the call's media strand: `take`,
// `discard`). The usual path is a lock-free ring of 16 kHz samples: a push copies into it, a take
// copies out, neither allocates nor locks. Two rare paths take a small mutex: a push that finds
// the ring full appends to an overflow buffer instead (so nothing is ever refused; the engine
// keeps its own bound on queued audio, far below the ring), and `clear` (barge-in), which must
// agree with the consumer on where the cut falls.
//
// Ordering: the ring always holds older audio than the overflow buffer, because the producer
// returns to the ring only once the consumer has emptied the overflow.
//
// Threads: `push` and `clear` from one thread at a time (the session's strand); `take` and
// `discard` from the consumer's strand; `pending` from anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace vortell::telephony::sip {

class OutgoingAudio {
public:
    // `capacity` is rounded up to a power of two [samples]; the default holds about 2 s.
    explicit OutgoingAudio(std::size_t capacity = 32768);

    // ---- producer ----
    void push(std::span<const std::int16_t> samples);
    // Drops everything pushed so far; the consumer learns of it at its next `take`.
    void clear();

    // ---- consumer ----
    // Hands everything pushed since the last take, oldest first, to `fn(span)` (in one to three
    // pieces). When a `clear` happened since the previous take, `on_clear()` runs first: what the
    // consumer took earlier and still holds predates the cut and must be dropped too.
    template <class OnClear, class Fn>
    void take(OnClear&& on_clear, Fn&& fn);
    // Drops everything pushed so far, as `clear` would, from the consumer's side (a codec
    // change makes queued audio obsolete).
    void discard();

    // ---- anyone ----
    // Samples pushed and not yet taken or dropped.
    std::size_t pending() const;

private:
    // Skips the ring up to `position` (never backwards). Consumer only.
    void skip_to(std::uint64_t position);

    std::vector<std::int16_t> ring_;
    std::uint64_t mask_;
    std::atomic<std::uint64_t> written_{0};  // samples ever written to the ring (producer)
    std::atomic<std::uint64_t> read_{0};     // samples ever consumed from it (consumer)

    std::atomic<bool> overflowing_{false};   // the overflow buffer holds audio
    std::atomic<std::size_t> overflow_size_{0};
    std::atomic<std::uint64_t> clears_{0};   // bumped by every clear, under `mu_`
    std::uint64_t seen_clears_ = 0;          // consumer's copy

    mutable std::mutex mu_;
    std::vector<std::int16_t> overflow_;     // GUARDED_BY(mu_)
    std::atomic<std::uint64_t> clear_at_{0}; // ring position of the last clear (written under mu_)
};

template <class OnClear, class Fn>
void OutgoingAudio::take(OnClear&& on_clear, Fn&& fn) {
    if (clears_.load(std::memory_order_acquire) != seen_clears_) {
        std::uint64_t at = 0;
        {
            std::lock_guard lock(mu_);
            seen_clears_ = clears_.load(std::memory_order_relaxed);
            at = clear_at_.load(std::memory_order_relaxed);
        }
        skip_to(at);
        on_clear();
    }
    auto drain_ring = [&] {
        const std::uint64_t end = written_.load(std::memory_order_acquire);
        std::uint64_t pos = read_.load(std::memory_order_relaxed);
        while (pos < end) {
            const auto offset = static_cast<std::size_t>(pos & mask_);
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, ring_.size() - offset));
            fn(std::span<const std::int16_t>(ring_.data() + offset, n));
            pos += n;
        }
        read_.store(pos, std::memory_order_release);
    };
    drain_ring();
    if (overflowing_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mu_);
        // The ring may have grown since the first pass, before the producer turned to the
        // overflow: that audio is older and goes first.
        drain_ring();
        if (!overflow_.empty()) fn(std::span<const std::int16_t>(overflow_));
        overflow_.clear();
        overflow_size_.store(0, std::memory_order_relaxed);
        overflowing_.store(false, std::memory_order_release);
    }
}

}  // namespace vortell::telephony::sip
