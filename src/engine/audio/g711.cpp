/*
 * Converts samples to G.711 codes by arithmetic and back by table lookup. An encoder splits a
 * magnitude into a 3-bit exponent and a 4-bit mantissa under a sign bit; the tables hold the
 * reverse for all 256 codes. The buffer loops work sample by sample, and the vector forms size
 * their result and run those loops.
 */
#include "engine/audio/g711.h"

#include <array>
#include <cassert>

namespace vortell::engine::audio {

namespace {

constexpr int kMuBias = 132;
constexpr int kMuClip = 32635;

// Decoding goes through two 256-entry tables built at compile time from the reference formulas.
constexpr std::int16_t mulaw_formula(std::uint8_t code) {
    // µ-law codes travel inverted. Code 0x00 gives u = 0xFF, so t = (120 + 132) << 7 = 32256 and
    // the result is 132 - 32256 = -32124.
    const int u = ~code & 0xFF;
    int t = ((u & 0x0F) << 3) + kMuBias;
    t <<= (u & 0x70) >> 4;
    return static_cast<std::int16_t>((u & 0x80) ? (kMuBias - t) : (t - kMuBias));
}

constexpr std::int16_t alaw_formula(std::uint8_t code) {
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        // Half of the 16-wide step, so the value lands mid-interval: 0xD5, the code for 0, decodes
        // to 8.
        t += 8;
    } else {
        // Adds the leading bit that the code leaves out (0x100) along with the half step.
        t += 0x108;
        t <<= seg - 1;
    }
    // A set sign bit means positive here, the reverse of the µ-law test on `u`.
    return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

template <std::int16_t (*F)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> make_table() {
    std::array<std::int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = F(static_cast<std::uint8_t>(i));
    return t;
}

constexpr auto kMulaw = make_table<mulaw_formula>();
constexpr auto kAlaw = make_table<alaw_formula>();

// Index of the highest set bit of v (v > 0).
constexpr int top_bit(unsigned v) { return 31 - __builtin_clz(v); }

}  // namespace

std::uint8_t mulaw_encode(std::int16_t sample) {
    const int x = sample;
    const int sign = x < 0 ? 0x80 : 0;
    int m = x < 0 ? -x : x;  // -32768 gives 32768, clipped below
    // 32635 + 132 is 32767, so the biased magnitude stays within 15 bits and the exponent within
    // 7.
    m = m < kMuClip ? m + kMuBias : 32767;
    // m >= 132, so its top bit is at least 7; the exponent counts the bits above bit 7.
    const int exponent = top_bit(static_cast<unsigned>(m)) - 7;
    // Takes the four bits below the top one. Sample 1000 gives m = 1132, exponent 3, mantissa 1
    // and code 0xCE, which decodes to 988.
    const int mantissa = (m >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::int16_t mulaw_decode(std::uint8_t code) { return kMulaw[code]; }

std::uint8_t alaw_encode(std::int16_t sample) {
    const int x = sample;
    // The complement maps -1 to 0 and -32768 to 32767, so no negative sample overflows 15 bits.
    const unsigned v = static_cast<std::uint16_t>(x >= 0 ? x : ~x);
    const unsigned mask = x >= 0 ? 0xD5 : 0x55;
    if (v < 256) return static_cast<std::uint8_t>(mask ^ (v >> 4));
    // Sample 1000 has top bit 9, so s = 2 and the mantissa is 15: 0x2F ^ 0xD5 = 0xFA, which
    // decodes to 1008.
    const unsigned s = static_cast<unsigned>(top_bit(v) - 7);
    return static_cast<std::uint8_t>(mask ^ ((s << 4) | ((v >> (s + 3)) & 0x0F)));
}

std::int16_t alaw_decode(std::uint8_t code) { return kAlaw[code]; }

void mulaw_encode_into(std::span<const std::int16_t> in, std::span<std::uint8_t> out) {
    // The loop's bound is `in`, so `out` must be at least as long; the assert checks the lengths
    // only in builds without NDEBUG.
    assert(in.size() == out.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = mulaw_encode(in[i]);
}

void mulaw_decode_into(std::span<const std::uint8_t> in, std::span<std::int16_t> out) {
    assert(in.size() == out.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = kMulaw[in[i]];
}

void alaw_encode_into(std::span<const std::int16_t> in, std::span<std::uint8_t> out) {
    assert(in.size() == out.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = alaw_encode(in[i]);
}

void alaw_decode_into(std::span<const std::uint8_t> in, std::span<std::int16_t> out) {
    assert(in.size() == out.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = kAlaw[in[i]];
}

std::vector<std::uint8_t> mulaw_encode(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(samples.size());
    mulaw_encode_into(samples, out);
    return out;
}

std::vector<std::int16_t> mulaw_decode(std::span<const std::uint8_t> codes) {
    std::vector<std::int16_t> out(codes.size());
    mulaw_decode_into(codes, out);
    return out;
}

}  // namespace vortell::engine::audio
