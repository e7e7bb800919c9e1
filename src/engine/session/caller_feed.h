// One call's session (engine/session/): what starts a session and what it receives (control.h),
// the caller's audio on its way in (caller_feed.h), what its own tasks report to it (internal.h),
// the session itself with its tasks, in the road's order: start, run, audio, turns, prompt,
// fillers, release, limits (session.h), and the registry of the live sessions (registry.h). The
// session owns every seam with the other rooms: it starts their tasks and applies what they send
// back on its own strand.
//
// The caller's audio on its way from a transport to its session, without a wake-up per frame.
//
//   transport thread -> SessionHandle::send_audio -> try_push -> ring ---- 20 ms tick ---> session
//                                            \-- ring full / spill ----> inbox (CallerAudio, spilled)
//
// A frame pushed into the ring waits for the session's next 20 ms tick, which takes everything
// that has arrived; nothing wakes a runtime thread for it, and nothing locks or allocates. When
// the ring is full (the session is not ticking: before its loop starts, during a transfer, a
// stalled runtime) the frame takes the inbox instead, as a `CallerAudio` marked spilled, and so
// do all later frames until the session has handled every spilled one; the session takes the
// ring's (older) audio before each spilled frame. Order is kept that way, and nothing is lost.
//
// Each push also notes when it came (on the session's clock): the detector's decision on a frame is
// timed from the arrival of the push that completed it, and a frame the speech model has not
// answered in time is judged on its level. The notes are a ring of their own; when it is full
// (the session is not taking audio) a push goes without, and its frames count as arriving when
// the session takes them.
//
// Threads: one producer at a time is the rule (a call's media strand, a media socket's reader);
// a second producer that finds the first inside `try_push` is refused and spills, so two never
// touch the ring at once. The session is the only consumer. Closing (the session has ended) is
// seen by producers at their next frame.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/audio/spsc_ring.h"
#include "platform/runtime/clock.h"

namespace vortell::engine {

class CallerFeed {
public:
    static constexpr std::size_t kRingSamples = 16384;  // about 1 s at 16 kHz

    // `clock`: what arrival times are read on (none: pushes are not timed).
    explicit CallerFeed(const runtime::Clock* clock = nullptr) : ring_(kRingSamples), clock_(clock) {}

    // ---- producer ----
    // True when the frame went into the ring. False: it must go through the inbox, marked spilled
    // after `spilling()` was called for it.
    bool try_push(std::span<const std::int16_t> samples) {
        if (spilled_.load(std::memory_order_acquire) != 0) return false;
        if (producing_.exchange(true, std::memory_order_acquire)) return false;
        const bool pushed = ring_.try_push(samples);
        if (pushed) note_arrival(samples.size());
        producing_.store(false, std::memory_order_release);
        return pushed;
    }
    // A frame is about to go through the inbox; `unspill` when its send failed.
    void spilling() { spilled_.fetch_add(1, std::memory_order_acq_rel); }
    void unspill() { spilled_.fetch_sub(1, std::memory_order_acq_rel); }
    // The session has ended: frames are refused from now on.
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // ---- the session ----
    audio::SampleRing& ring() { return ring_; }
    // One spilled frame was handled (or dropped).
    void spill_handled() { spilled_.fetch_sub(1, std::memory_order_acq_rel); }
    std::uint32_t spilled() const { return spilled_.load(std::memory_order_acquire); }
    void close() { closed_.store(true, std::memory_order_release); }
    // When the sample at `position` (the ring's count, `ring().consumed()`) arrived [µs on
    // the clock], or 0 when that is not known; forgets the notes of earlier samples. The session
    // asks in rising order.
    std::int64_t arrival_of(std::uint64_t position) {
        std::uint64_t r = stamps_read_;
        const std::uint64_t w = stamps_written_.load(std::memory_order_acquire);
        while (r < w && stamps_[r % kStamps].end <= position) ++r;
        stamps_read_ = r;
        stamps_taken_.store(r, std::memory_order_release);
        return r < w ? stamps_[r % kStamps].at_us : 0;
    }
    static std::int64_t micros(runtime::Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    }

private:
    static constexpr std::size_t kStamps = 64;  // about a second of 20 ms pushes
    struct Stamp {
        std::uint64_t end = 0;  // the position just after the push's last sample
        std::int64_t at_us = 0;
    };
    void note_arrival(std::size_t) {
        if (clock_ == nullptr) return;
        const std::uint64_t w = stamps_written_.load(std::memory_order_relaxed);
        if (w - stamps_taken_.load(std::memory_order_acquire) >= kStamps) return;
        stamps_[w % kStamps] = Stamp{ring_.written(), micros(clock_->now())};
        stamps_written_.store(w + 1, std::memory_order_release);
    }

    audio::SampleRing ring_;
    const runtime::Clock* clock_;
    std::array<Stamp, kStamps> stamps_{};
    std::atomic<std::uint64_t> stamps_written_{0}, stamps_taken_{0};
    std::uint64_t stamps_read_ = 0;  // the session's
    std::atomic<std::uint32_t> spilled_{0};  // spilled frames not yet handled by the session
    std::atomic<bool> producing_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace vortell::engine
