// The two halves of a call's media as plain state machines: `SendPath` makes one RTP packet per
// 20 ms tick, `RecvPath` turns one received datagram into caller audio and digits. `Media`
// (media.cpp) drives them from its timer and socket on the call's strand; tests drive them
// directly with the times they choose.
//
// Neither allocates per packet: their buffers are sized at construction (a codec change or a
// barge-in rebuilds a resampler, which is rare).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "engine/audio/resampler.h"
#include "engine/audio/sample_queue.h"
#include "telephony/sip/codec.h"
#include "telephony/sip/frame_codec.h"
#include "telephony/sip/latch.h"
#include "telephony/sip/media.h"
#include "telephony/sip/outgoing.h"
#include "telephony/sip/rtp.h"

namespace vortell::telephony::sip {

// The agent's side: queue -> resample to the codec's rate -> frame -> encode -> packet.
class SendPath {
public:
    struct Start {
        std::uint32_t ssrc = 0;
        std::uint16_t seq = 0;
        std::uint32_t timestamp = 0;
    };
    // Random start values (SSRC, a 15-bit sequence number, timestamp).
    static Start random_start();

    SendPath(Codec codec, Start start);

    struct Tick {
        std::span<const std::uint8_t> datagram;  // valid until the next tick
        bool drained = false;                    // the queue ran empty after audio was queued
    };
    // One 20 ms tick: takes what was pushed, sends one frame of it (silence-padded) with the
    // payload type `pt`. Only the first packet of the stream carries the marker bit; each packet
    // advances the sequence number by 1 and the timestamp by 160.
    Tick tick(OutgoingAudio& out, std::uint8_t pt);
    // `frames` ticks that were not sent (the send clock stalled): the timestamp moves on by them,
    // the sequence number does not, and the next packet carries the marker bit, so the phone
    // hears a gap instead of a late stream. Queued audio stays queued.
    void skip(std::uint32_t frames);

    // Switches codec: queued audio (at the old rate) is dropped, the encoder and resampler are
    // rebuilt. The sequence and timestamp go on.
    void set_codec(Codec codec, OutgoingAudio& out);

    Codec codec() const { return codec_; }
    // Samples at the codec's rate waiting for a tick.
    std::size_t queued() const { return queue_.size(); }

private:
    void fresh_resampler();

    Codec codec_;
    rtp::Header header_;
    engine::audio::Resampler resampler_;
    engine::audio::SampleQueue queue_;
    std::vector<std::int16_t> resampled_;
    FrameEncoder encoder_;
    bool armed_ = false;
    std::array<std::int16_t, 320> frame_{};
    std::array<std::uint8_t, rtp::kHeaderBytes + kFrameBytes> packet_{};
};

// The caller's side: datagram -> RTP -> payload type -> latching -> reorder -> decode ->
// resample to 16 kHz, and telephone events -> digits.
class RecvPath {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    using time_point = std::chrono::steady_clock::time_point;

    // `signalled`: the address the SDP named.
    explicit RecvPath(const Endpoint& signalled);

    // Handles one datagram from `from`, reporting audio and digits to `sink`. Returns the
    // sender's address when it has just become the call's source.
    std::optional<Endpoint> on_datagram(std::span<const std::uint8_t> datagram, const Endpoint& from,
                                        time_point now, const MediaParams& params, MediaSink& sink);

    // Once per tick of the media's 20 ms clock. A phone that suppresses silence sends no packets
    // (or only comfort noise) while its user is quiet; without audio the session's speech
    // detector would never see the end of an utterance, and the recording would lose the pause.
    // So once no audio packet has come for `kGapFill`, the sink gets a 20 ms frame of silence
    // for every 20 ms of the gap (the first time for the whole gap so far), until audio comes
    // again. The gap counts from the first tick when no packet came yet.
    void on_tick(time_point now, MediaSink& sink);
    static constexpr std::chrono::milliseconds kGapFill{60};
    // The frame `on_tick` hands over (the same buffer every time, so a test sink can tell it apart).
    static std::span<const std::int16_t> gap_frame();

    void set_signalled(const Endpoint& e) { latch_.set_signalled(e); }
    // A source has been adopted (symmetric RTP has latched).
    bool latched() const { return latch_.source().has_value(); }

private:
    struct Decoder {
        FrameDecoder frame;
        engine::audio::Resampler resampler;
    };
    void deliver(std::span<const std::uint8_t> payload, MediaSink& sink);

    Latch latch_;
    rtp::Reorder reorder_{3};
    std::optional<Decoder> decoder_;
    std::optional<std::uint32_t> ssrc_;                               // of the last audio packet
    std::optional<std::pair<std::uint32_t, std::uint32_t>> event_;  // (SSRC, timestamp) of the last digit
    std::array<std::int16_t, 2 * rtp::kMaxDatagram> decoded_{};
    std::vector<std::int16_t> resampled_;
    // Gap filling: when the last audio packet came, and the silence frames given since.
    std::optional<time_point> audio_at_;
    std::uint64_t filled_ = 0;
};

}  // namespace vortell::telephony::sip
