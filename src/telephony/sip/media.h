// The media of one answered SIP call: its RTP socket, the 20 ms send clock and the receive path.
//
// agent audio (16 kHz) -> `push` -> queue -> resample to the codec's rate -> 20 ms frame -> encode
//   -> RTP packet -> socket, every 20 ms, silence when nothing is queued;
// socket -> RTP packet -> payload type check -> source latching -> reorder -> decode -> resample
//   to 16 kHz -> `MediaSink::on_caller_audio`; telephone events -> `MediaSink::on_digit`;
// no audio packet for 60 ms (a phone suppressing silence) -> a silence frame every 20 ms
//   -> `MediaSink::on_caller_audio`, so the caller's side keeps time.
//
// Runtime: all of a call's media work runs on one strand of its own over the runtime: one steady
// timer re-armed on absolute 20 ms deadlines (missed ticks are sent back to back, so the packet
// count follows the wall clock) and one pending receive on the socket. After the first packet
// the deadlines sit on one of sixteen slots of a grid the media threads share, so the timers of a
// thread's calls come due together a few times per 20 ms rather than once per call. On that path nothing
// allocates, locks or logs: the buffers are sized at start, agent audio arrives through a
// lock-free ring (see outgoing.h).
//
// Only RTP flows on the socket: no RTCP is sent, and datagrams that are not RTP of the
// negotiated audio or telephone-event payload types are dropped before they can move anything.
//
// Lifetime: `start` returns a shared handle; the strand's pending operations hold it too. `stop`
// (idempotent) ends both paths, closes the socket and lets go of the sink; the owner must call it
// when the call ends, or the handle and its sink stay alive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "telephony/sip/codec.h"

namespace vortell::telephony::sip {

// What SDP negotiation fixed for the call (admission builds it, a re-INVITE replaces it).
struct MediaParams {
    boost::asio::ip::udp::endpoint remote;  // where the caller asked to receive RTP
    bool te_offered = false;                // the offer carried RFC 4733 telephone events
    std::uint8_t te_pt = 101;               // their payload type
    bool rfc4733 = true;                    // telephone-event digits are reported (DTMF mode not "info")
    Codec codec = Codec::pcmu;              // the negotiated codec
    std::uint8_t pt = 0;                    // the caller's payload type for it

    bool operator==(const MediaParams&) const = default;
};

// Receives what the media hears. Called on the media's strand, one call at a time, never after
// `Media::stop` has taken effect; implementations return quickly and never block.
class MediaSink {
public:
    virtual ~MediaSink() = default;
    // The caller's audio of one RTP payload at 16 kHz (320 samples per 20 ms packet). The span
    // is valid during the call only.
    virtual void on_caller_audio(std::span<const std::int16_t> samples) = 0;
    // One RFC 4733 digit, "0"-"9", "*", "#" or "A"-"D", reported on the first packet of its event.
    virtual void on_digit(char digit) = 0;
    // All agent audio queued so far has been sent: once each time the queue runs empty after
    // audio was queued (also after `clear`).
    virtual void on_playback_drained() = 0;
};

// How late the send clock handed packets to the socket, against each packet's 20 ms deadline:
// a histogram over `kLateBoundsUs` (bucket i counts lateness below bound i and at or above bound
// i - 1; the last bucket counts the rest).
struct SendClockStats {
    static constexpr std::array<std::int64_t, 12> kLateBoundsUs = {50,   100,  200,  300,   500,   750,
                                                                   1000, 2000, 5000, 10000, 20000, 40000};
    std::array<std::uint64_t, kLateBoundsUs.size() + 1> late{};
    std::uint64_t packets = 0;
    std::int64_t max_late_us = 0;
    // How long received packets waited to be decoded, over the same bounds.
    std::array<std::uint64_t, kLateBoundsUs.size() + 1> held{};
    std::int64_t max_held_us = 0;
};

class Media {
public:
    // Starts both paths on a new strand over the socket's executor. The socket must be open and
    // bound (admission binds it to the signalling's local address on a free port). Sending starts
    // at once, to `params.remote`.
    static std::shared_ptr<Media> start(boost::asio::ip::udp::socket socket, const MediaParams& params,
                                        std::shared_ptr<MediaSink> sink);

    virtual ~Media() = default;

    // Queues agent audio (16 kHz) behind what is queued. From one thread at a time (the session's
    // strand); never blocks, never refuses.
    virtual void push(std::span<const std::int16_t> samples) = 0;
    // Drops the queued agent audio (barge-in). Same thread rule as `push`.
    virtual void clear() = 0;
    // New parameters from a re-INVITE: a new codec takes effect at the next packet and drops the
    // queued audio; a new address moves the destination only while no source has been latched.
    // Any thread; applied on the strand.
    virtual void update(const MediaParams& params) = 0;
    // Queued agent audio not yet sent [ms]. Any thread.
    virtual std::int64_t queued_ms() const = 0;
    // The local RTP port (0 once stopped or when it cannot be read). Any thread.
    virtual std::uint16_t local_port() const = 0;
    // The send clock's lateness so far. Any thread.
    virtual SendClockStats clock_stats() const = 0;
    // Ends both paths; idempotent, any thread, returns at once.
    virtual void stop() = 0;
};

}  // namespace vortell::telephony::sip
