// G.722 at 64 kbit/s (ITU-T G.722 mode 1): 16 kHz 16-bit mono PCM <-> one byte per two samples.
//
// PCM -> transmit QMF (two 8 kHz sub-bands) -> low band: 6-bit ADPCM, high band: 2-bit ADPCM ->
// byte (low code in bits 0-5, high code in bits 6-7); the decoder runs the same adaptation and
// the receive QMF back to 16 kHz. The arithmetic is the recommendation's fixed-point algorithm,
// step by step, so the bytes match every other conforming implementation exactly.
//
// Ownership: one `Encoder` per outgoing stream and one `Decoder` per incoming stream, created at
// the start of the stream (or when a call switches to G.722) and never reset in between: the
// state carries across packets, lost ones included. Neither is thread-safe; neither allocates
// in the span forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vortell::telephony::sip::g722 {

// The adaptive state of one sub-band (names of the recommendation in brackets).
struct Band {
    std::int32_t s = 0;                 // signal estimate [S]
    std::int32_t sp = 0;                // pole part of the estimate [SP]
    std::int32_t sz = 0;                // zero part of the estimate [SZ]
    std::array<std::int32_t, 3> r{};    // reconstructed signal, newest first [R]
    std::array<std::int32_t, 3> a{};    // pole coefficients [A]
    std::array<std::int32_t, 3> ap{};   // pole coefficients being updated [AP]
    std::array<std::int32_t, 3> p{};    // partial reconstruction, newest first [P]
    std::array<std::int32_t, 7> d{};    // quantised difference, newest first [D]
    std::array<std::int32_t, 7> b{};    // zero coefficients [B]
    std::array<std::int32_t, 7> bp{};   // zero coefficients being updated [BP]
    std::array<std::int32_t, 7> sg{};   // signs [SG]
    std::int32_t nb = 0;                // logarithmic scale factor [NBL / NBH]
    std::int32_t det = 0;               // quantiser scale factor [DETL / DETH]
};

// The adaptive predictor update (block 4), shared by both bands of encoder and decoder: takes
// the band's quantised difference `d` and leaves the next signal estimate in `band.s`.
void block4(Band& band, std::int32_t d);

class Encoder {
public:
    // A fresh encoder in the recommendation's reset state.
    Encoder();

    // Encodes `samples` (16 kHz), continuing the pair left open by the previous call: one byte
    // per completed pair, written to `out`, which must hold (pending + samples.size()) / 2 bytes.
    // An odd sample left over waits for the next call. Returns the bytes written.
    std::size_t encode(std::span<const std::int16_t> samples, std::span<std::uint8_t> out);
    std::vector<std::uint8_t> encode(std::span<const std::int16_t> samples);

    // Encodes one pair of consecutive samples (the earlier first).
    std::uint8_t pair(std::int16_t first, std::int16_t second);

    bool has_pending() const { return pending_; }

private:
    bool pending_ = false;
    std::int16_t pending_sample_ = 0;
    std::array<std::int32_t, 24> qmf_{};  // transmit QMF delay line, oldest first
    Band low_;
    Band high_;
};

class Decoder {
public:
    // A fresh decoder in the recommendation's reset state.
    Decoder();

    // Decodes `bytes` into `out`, which must hold 2 * bytes.size() samples (16 kHz). Returns the
    // samples written.
    std::size_t decode(std::span<const std::uint8_t> bytes, std::span<std::int16_t> out);
    std::vector<std::int16_t> decode(std::span<const std::uint8_t> bytes);

private:
    std::array<std::int32_t, 24> qmf_{};  // receive QMF delay line, oldest first
    Band low_;
    Band high_;
};

}  // namespace vortell::telephony::sip::g722
