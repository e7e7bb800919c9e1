/*
 * Converts between 16-bit samples and little-endian bytes, builds WAV files in memory and turns
 * µ-law payloads into resampled audio. Nothing is kept here between calls: the split byte lives in
 * the caller's `PcmCarry` and the rate conversion in the caller's `Resampler`, so the chunks of
 * one stream must come in order with the same object.
 */
#include "engine/audio/pcm.h"

#include <algorithm>
#include <cstring>

#include "engine/audio/g711.h"

namespace vortell::engine::audio {

namespace {

// Shifts rather than a memory copy, so the bytes come out low first on any host.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::int16_t from_le(std::uint8_t lo, std::uint8_t hi) {
    // The cast through 16 bits restores the sign: bytes 0x00, 0x80 make 0x8000, which is -32768.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

}  // namespace

std::vector<std::uint8_t> pcm16_to_le_bytes(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) put_u16(&out[2 * i], static_cast<std::uint16_t>(samples[i]));
    return out;
}

std::vector<std::int16_t> pcm16_from_le_bytes(std::span<const std::uint8_t> bytes, PcmCarry& carry) {
    std::vector<std::int16_t> out;
    out.reserve((bytes.size() + 1) / 2);
    std::size_t i = 0;
    // An empty chunk leaves the pending byte waiting. Two chunks of 3 bytes give 1 sample, then 2.
    if (carry.pending && !bytes.empty()) {
        out.push_back(from_le(carry.byte, bytes[0]));
        carry.pending = false;
        i = 1;
    }
    // Written as `i + 1 < size` because `size - 1` would wrap on an empty chunk.
    for (; i + 1 < bytes.size(); i += 2) out.push_back(from_le(bytes[i], bytes[i + 1]));
    if (i < bytes.size()) {
        carry.pending = true;
        carry.byte = bytes[i];
    }
    return out;
}

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t data_bytes, std::uint32_t sample_rate_hz) {
    // Capped before 36 is added below, so the RIFF length cannot wrap.
    data_bytes = std::min(data_bytes, kWavMaxDataBytes);
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], data_bytes + 36);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], 1);
    put_u32(&h[24], sample_rate_hz);
    put_u32(&h[28], sample_rate_hz * 2);
    put_u16(&h[32], 2);
    put_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put_u32(&h[40], data_bytes);
    return h;
}

std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples, std::uint32_t sample_rate_hz) {
    // The same cap counted in samples, so the header's length matches the bytes copied and `n * 2`
    // fits 32 bits.
    const std::size_t n = std::min<std::size_t>(samples.size(), kWavMaxDataBytes / 2);
    const auto header = wav_header(static_cast<std::uint32_t>(n * 2), sample_rate_hz);
    std::vector<std::uint8_t> out(kWavHeaderBytes + n * 2);
    std::memcpy(out.data(), header.data(), kWavHeaderBytes);
    for (std::size_t i = 0; i < n; ++i) put_u16(&out[kWavHeaderBytes + 2 * i], static_cast<std::uint16_t>(samples[i]));
    return out;
}

void twilio_to_engine_into(std::span<const std::uint8_t> payload, Resampler& resampler,
                           std::vector<std::int16_t>& scratch, std::vector<std::int16_t>& out) {
    // One µ-law byte decodes to one sample.
    scratch.resize(payload.size());
    mulaw_decode_into(payload, scratch);
    resampler.process_into(scratch, out);
}

std::vector<std::int16_t> twilio_to_engine(std::span<const std::uint8_t> payload, Resampler& resampler) {
    std::vector<std::int16_t> scratch, out;
    out.reserve(payload.size() * 2 + 2);
    twilio_to_engine_into(payload, resampler, scratch, out);
    return out;
}

}  // namespace vortell::engine::audio
