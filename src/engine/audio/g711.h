// G.711 companding (ITU-T G.711): 16-bit linear samples to and from the 8-bit µ-law and A-law
// codes that telephone carriers send at 8,000 Hz. One byte per sample, no state, no
// allocation; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vortell::engine::audio {

// µ-law (PCMU): bias 132, magnitudes clipped at 32,635 before encoding; 0 encodes as 0xFF.
std::uint8_t mulaw_encode(std::int16_t sample);
std::int16_t mulaw_decode(std::uint8_t code);

// A-law (PCMA): even bits inverted (0x55 mask); 0 encodes as 0xD5.
std::uint8_t alaw_encode(std::int16_t sample);
std::int16_t alaw_decode(std::uint8_t code);

// Whole frames. The `_into` forms write into `out`, which must be exactly as long as `in`, and
// never allocate (the per-frame path of a call).
void mulaw_encode_into(std::span<const std::int16_t> in, std::span<std::uint8_t> out);
void mulaw_decode_into(std::span<const std::uint8_t> in, std::span<std::int16_t> out);
void alaw_encode_into(std::span<const std::int16_t> in, std::span<std::uint8_t> out);
void alaw_decode_into(std::span<const std::uint8_t> in, std::span<std::int16_t> out);

std::vector<std::uint8_t> mulaw_encode(std::span<const std::int16_t> samples);
std::vector<std::int16_t> mulaw_decode(std::span<const std::uint8_t> codes);

}  // namespace vortell::engine::audio
