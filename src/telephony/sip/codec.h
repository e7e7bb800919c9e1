// The audio codecs a SIP call can carry over RTP, with their wire identities.
//
// The send clock is fixed: one RTP packet every 20 ms (`kFrameMs`). Every codec announces an
// RTP clock of 8000 Hz, G.722 included although it carries 16 kHz audio (the RFC 3551
// convention), so the RTP timestamp advances by 160 per packet whatever the codec, and every
// payload is 160 bytes (64 kbit/s).
//
// JSON form: the bare lower-case string ("pcmu", "pcma", "g722"); reading also accepts the
// one-key object form with a null value ({"pcmu":null}); anything else fails with the unknown-
// variant error naming the three. An account's codec list is a JSON array of these, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace vortell::telephony::sip {

// Declaration order is the JSON order and the order of the accounts' default preference lists.
enum class Codec : std::uint8_t {
    pcmu,  // G.711 mu-law, 8 kHz audio
    pcma,  // G.711 A-law, 8 kHz audio
    g722,  // G.722 at 64 kbit/s, 16 kHz audio
};
VORTELL_JSON_ENUM(Codec, "pcmu", "pcma", "g722")

inline constexpr int kFrameMs = 20;
// The RTP clock of every codec here [Hz] and its step per packet.
inline constexpr std::uint32_t kRtpClockHz = 8000;
inline constexpr std::uint32_t kTimestampStep = kRtpClockHz * kFrameMs / 1000;  // 160
inline constexpr std::size_t kFrameBytes = 160;

// The static RTP payload type (RFC 3551).
constexpr std::uint8_t payload_type(Codec c) {
    switch (c) {
        case Codec::pcmu: return 0;
        case Codec::pcma: return 8;
        case Codec::g722: return 9;
    }
    return 0;
}

// The SDP encoding name, as written in "a=rtpmap:{pt} {name}/8000".
constexpr std::string_view rtp_name(Codec c) {
    switch (c) {
        case Codec::pcmu: return "PCMU";
        case Codec::pcma: return "PCMA";
        case Codec::g722: return "G722";
    }
    return "";
}

// The sample rate of the audio the codec carries [Hz] (not its RTP clock).
constexpr std::uint32_t audio_rate_hz(Codec c) { return c == Codec::g722 ? 16000 : 8000; }

// Samples of audio in one 20 ms frame: 160 for G.711, 320 for G.722.
constexpr std::size_t frame_samples(Codec c) { return audio_rate_hz(c) * kFrameMs / 1000; }

// Payload bytes of one 20 ms frame: 160 for every codec.
constexpr std::size_t frame_bytes(Codec) { return kFrameBytes; }

}  // namespace vortell::telephony::sip
