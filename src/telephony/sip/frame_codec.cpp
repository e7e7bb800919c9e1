/*
 * Picks the coder for each call by codec: G.711 goes to stateless audio helpers, G.722 to the
 * stream coder held in state_, which the constructor fills to match codec_.
 */
#include "telephony/sip/frame_codec.h"

#include "engine/audio/g711.h"

namespace vortell::telephony::sip {

namespace audio = engine::audio;

Result<std::uint8_t> encode_sample(Codec codec, std::int16_t sample) {
    switch (codec) {
        case Codec::pcmu: return audio::mulaw_encode(sample);
        case Codec::pcma: return audio::alaw_encode(sample);
        case Codec::g722: break;
    }
    // Reached through the break for G.722, whose bytes each cover two samples and depend on
    // earlier ones.
    return fail(ErrorCode::internal, "G.722 are stare: FrameEncoder");
}

FrameEncoder::FrameEncoder(Codec codec) : codec_(codec) {
    // For G.711 the variant stays monostate; without this emplace, std::get in encode would throw
    // std::bad_variant_access.
    if (codec == Codec::g722) state_.emplace<g722::Encoder>();
}

std::size_t FrameEncoder::encode(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
    switch (codec_) {
        // first() requires out to hold at least samples.size() bytes; a longer buffer keeps its
        // tail untouched.
        case Codec::pcmu: audio::mulaw_encode_into(samples, out.first(samples.size())); return samples.size();
        case Codec::pcma: audio::alaw_encode_into(samples, out.first(samples.size())); return samples.size();
        case Codec::g722: return std::get<g722::Encoder>(state_).encode(samples, out);
    }
    return 0;
}

std::vector<std::uint8_t> FrameEncoder::encode(std::span<const std::int16_t> samples) {
    // One byte per sample is enough for either codec; 320 G.722 samples with none pending yield
    // 160 bytes, and the resize trims the rest.
    std::vector<std::uint8_t> out(samples.size());
    out.resize(encode(samples, out));
    return out;
}

FrameDecoder::FrameDecoder(Codec codec) : codec_(codec) {
    if (codec == Codec::g722) state_.emplace<g722::Decoder>();
}

std::size_t FrameDecoder::decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
    switch (codec_) {
        case Codec::pcmu: audio::mulaw_decode_into(payload, out.first(payload.size())); return payload.size();
        case Codec::pcma: audio::alaw_decode_into(payload, out.first(payload.size())); return payload.size();
        case Codec::g722: return std::get<g722::Decoder>(state_).decode(payload, out);
    }
    return 0;
}

}  // namespace vortell::telephony::sip
