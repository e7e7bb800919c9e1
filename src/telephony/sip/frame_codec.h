// Codec payloads of one RTP packet: linear 16-bit samples at the codec's audio rate <-> bytes.
//
// G.711 (mu-law, A-law) is one byte per 8 kHz sample and keeps no state; G.722 is one byte per
// two 16 kHz samples and keeps the state of its stream, so each direction of a call owns one
// coder, built when the call's media starts or its codec changes. The span forms never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/error.h"
#include "telephony/sip/codec.h"
#include "telephony/sip/g722.h"

namespace vortell::telephony::sip {

// One G.711 code for one sample (ITU-T G.711: mu-law with bias 132 and clipping at 32635, or
// A-law). G.722 has no per-sample code: asking for it is an internal error.
Result<std::uint8_t> encode_sample(Codec codec, std::int16_t sample);

class FrameEncoder {
public:
    explicit FrameEncoder(Codec codec);

    Codec codec() const { return codec_; }

    // Encodes `samples` (at the codec's audio rate) into `out`: one byte per sample for G.711,
    // one per pair for G.722 (an odd sample waits for the next frame). Returns the bytes written;
    // `out` must hold them.
    std::size_t encode(std::span<const std::int16_t> samples, std::span<std::uint8_t> out);
    std::vector<std::uint8_t> encode(std::span<const std::int16_t> samples);

private:
    Codec codec_;
    std::variant<std::monostate, g722::Encoder> state_;
};

class FrameDecoder {
public:
    explicit FrameDecoder(Codec codec);

    Codec codec() const { return codec_; }

    // Decodes one payload into `out` (at the codec's audio rate): one sample per byte for G.711,
    // two for G.722. Returns the samples written; `out` must hold them.
    std::size_t decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> out);

    // Samples one payload of `bytes` decodes to.
    std::size_t samples_for(std::size_t bytes) const { return codec_ == Codec::g722 ? 2 * bytes : bytes; }

private:
    Codec codec_;
    std::variant<std::monostate, g722::Decoder> state_;
};

}  // namespace vortell::telephony::sip
