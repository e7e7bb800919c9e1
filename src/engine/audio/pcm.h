// Little-endian 16-bit PCM byte streams and WAV files in memory, plus the Twilio media stream's
// inbound conversion (µ-law at 8,000 Hz to the engine's 16,000 Hz).
//
// WAV layout written here and by the call recorder (all integers little-endian):
//   0 "RIFF" | 4 data length + 36 | 8 "WAVE" | 12 "fmt " | 16 16 | 20 1 (PCM) | 22 1 channel
//   24 sample rate | 28 byte rate (rate × 2) | 32 block align 2 | 34 16 bits | 36 "data"
//   40 data length | 44 the samples, 16-bit signed little-endian
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/audio/resampler.h"

namespace vortell::engine::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The most data bytes a WAV header can describe: the RIFF length (data + 36) must fit 32 bits;
// kept even so that it holds whole samples.
inline constexpr std::uint32_t kWavMaxDataBytes = (0xFFFFFFFFu - 36u) & ~1u;

// The state of a little-endian byte stream cut at arbitrary places: an odd byte left over.
struct PcmCarry {
    bool pending = false;
    std::uint8_t byte = 0;
};

// 2 bytes per sample, low byte first.
std::vector<std::uint8_t> pcm16_to_le_bytes(std::span<const std::int16_t> samples);

// The samples of one chunk of a byte stream: a pending byte from the previous chunk is the low
// byte of the first sample; a last odd byte is kept in the carry for the next chunk.
std::vector<std::int16_t> pcm16_from_le_bytes(std::span<const std::uint8_t> bytes, PcmCarry& carry);

// The 44-byte header of a mono 16-bit WAV file holding `data_bytes` bytes of samples.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t data_bytes, std::uint32_t sample_rate_hz);

// A mono 16-bit WAV file in memory. The header never claims more than it holds: a signal longer
// than a WAV file can describe is cut to the most it can.
std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples, std::uint32_t sample_rate_hz);

// Twilio media stream, inbound: µ-law payload bytes decoded and resampled 8,000 → 16,000 Hz by
// the stream's own resampler (one per call). Appends to `out`; allocation-free once `out` and
// the resampler have their capacity. `scratch` holds the decoded 8 kHz samples.
void twilio_to_engine_into(std::span<const std::uint8_t> payload, Resampler& resampler,
                           std::vector<std::int16_t>& scratch, std::vector<std::int16_t>& out);
std::vector<std::int16_t> twilio_to_engine(std::span<const std::uint8_t> payload, Resampler& resampler);

}  // namespace vortell::engine::audio
