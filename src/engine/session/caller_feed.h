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
// Threads: one producer at a time is the rule (a call's media strand, a media socket's reader);
// a second producer that finds the first inside `try_push` is refused and spills, so two never
// touch the ring at once. The session is the only consumer. Closing (the session has ended) is
// seen by producers at their next frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/audio/spsc_ring.h"

namespace vortell::engine {

class CallerFeed {
public:
    static constexpr std::size_t kRingSamples = 16384;  // about 1 s at 16 kHz

    CallerFeed() : ring_(kRingSamples) {}

    // ---- producer ----
    // True when the frame went into the ring. False: it must go through the inbox, marked spilled
    // after `spilling()` was called for it.
    bool try_push(std::span<const std::int16_t> samples) {
        if (spilled_.load(std::memory_order_acquire) != 0) return false;
        if (producing_.exchange(true, std::memory_order_acquire)) return false;
        const bool pushed = ring_.try_push(samples);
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

private:
    audio::SampleRing ring_;
    std::atomic<std::uint32_t> spilled_{0};  // spilled frames not yet handled by the session
    std::atomic<bool> producing_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace vortell::engine
