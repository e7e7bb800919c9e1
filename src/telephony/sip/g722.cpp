// G.722 64 kbit/s encoder and decoder: the fixed-point algorithm of ITU-T G.722, block by block.
// Block names (1L SUBTRA, 3H SCALEH, ...) are those of the recommendation's description.
#include "telephony/sip/g722.h"

#include <algorithm>

namespace vortell::telephony::sip::g722 {
namespace {

// QMF coefficients (h0..h11 of the recommendation; the filter is symmetric around them).
constexpr std::array<std::int32_t, 12> kQmf = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// Low band quantiser: decision levels (scaled by DETL / 4096) and the 6-bit codes of the
// negative and positive intervals.
constexpr std::array<std::int32_t, 32> kQ6 = {
    0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,  473,  530,  587,  650,  714,
    786,  858,  940,  1023, 1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
constexpr std::array<std::int32_t, 32> kIln = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24,
                                               23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                               12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr std::array<std::int32_t, 32> kIlp = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52,
                                               51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                                               40, 39, 38, 37, 36, 35, 34, 33, 32, 0};

// Low band: inverse quantiser of the 4-bit truncated code, its log-scale step and multipliers.
constexpr std::array<std::int32_t, 16> kRil4 = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::array<std::int32_t, 8> kWl = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr std::array<std::int32_t, 16> kQm4 = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                                               20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};

// Low band: inverse quantiser of the full 6-bit code (64 kbit/s reconstruction).
constexpr std::array<std::int32_t, 64> kQm6 = {
    -136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360,  -8576,  -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168,  -2776,  -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704,  14984,  13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,   1040,   728,    432,    136,    -432,   -136};

// Log-to-linear table of the scale factors (ILB).
constexpr std::array<std::int32_t, 32> kIlb = {
    2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
    2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

// High band: codes, inverse quantiser, log-scale step and multipliers.
constexpr std::array<std::int32_t, 3> kIhn = {0, 1, 0};
constexpr std::array<std::int32_t, 3> kIhp = {0, 3, 2};
constexpr std::array<std::int32_t, 4> kQm2 = {-7408, -1616, 7408, 1616};
constexpr std::array<std::int32_t, 4> kRh2 = {2, 1, 2, 1};
constexpr std::array<std::int32_t, 3> kWh = {0, -214, 798};

constexpr std::int32_t kLowNbMax = 18432;
constexpr std::int32_t kHighNbMax = 22528;
constexpr std::int32_t kLowDetReset = 32;
constexpr std::int32_t kHighDetReset = 8;

std::int32_t sat16(std::int32_t x) { return std::clamp<std::int32_t>(x, -32768, 32767); }

// Right shift of a possibly negative value: arithmetic, as the recommendation's SHR.
constexpr std::int32_t shr(std::int32_t x, int n) { return x >> n; }

// The sign of a 16-bit value as the recommendation keeps it: -1 when negative, else 0.
constexpr std::int32_t sign_of(std::int32_t x) { return x >> 15; }

// Blocks 3L / 3H, LOGSCL + SCALEL (LOGSCH + SCALEH): adapts the log scale factor by `step`,
// limits it to [0, nb_max] and derives the quantiser scale factor. `shift_base` is 8 in the low
// band and 10 in the high band.
void adapt_scale(Band& band, std::int32_t step, std::int32_t nb_max, std::int32_t shift_base) {
    const std::int32_t nb = shr(band.nb * 127, 7) + step;
    band.nb = std::clamp<std::int32_t>(nb, 0, nb_max);
    const std::int32_t mantissa = kIlb[static_cast<std::size_t>((band.nb >> 6) & 31)];
    const std::int32_t shift = shift_base - (band.nb >> 11);
    const std::int32_t det = shift < 0 ? mantissa * (1 << -shift) : mantissa >> shift;
    band.det = det * 4;
}

Band reset_band(std::int32_t det) {
    Band b;
    b.det = det;
    return b;
}

// Low band adaptation shared by encoder and decoder: the 4-bit truncation of the 6-bit code
// drives the inverse quantiser (2L INVQAL), the scale factor (3L) and the predictor (4).
void adapt_low(Band& low, std::int32_t code6) {
    const auto code4 = static_cast<std::size_t>(code6 >> 2);
    const std::int32_t dlt = shr(low.det * kQm4[code4], 15);
    adapt_scale(low, kWl[static_cast<std::size_t>(kRil4[code4])], kLowNbMax, 8);
    block4(low, dlt);
}

// High band adaptation shared by encoder and decoder; returns the quantised difference DH.
std::int32_t adapt_high(Band& high, std::int32_t code2) {
    const auto c = static_cast<std::size_t>(code2);
    const std::int32_t dh = shr(high.det * kQm2[c], 15);  // 2H INVQAH
    adapt_scale(high, kWh[static_cast<std::size_t>(kRh2[c])], kHighNbMax, 10);
    block4(high, dh);
    return dh;
}

}  // namespace

void block4(Band& band, std::int32_t d) {
    // RECONS and PARREC
    band.d[0] = d;
    band.r[0] = sat16(band.s + d);
    band.p[0] = sat16(band.sz + d);

    // UPPOL2
    for (std::size_t i = 0; i < 3; ++i) band.sg[i] = sign_of(band.p[i]);
    const std::int32_t a1x4 = sat16(band.a[1] * 4);
    std::int32_t wd2 = band.sg[0] == band.sg[1] ? -a1x4 : a1x4;
    wd2 = std::min<std::int32_t>(wd2, 32767);
    std::int32_t ap2 = shr(wd2, 7) + (band.sg[0] == band.sg[2] ? 128 : -128);
    ap2 += shr(band.a[2] * 32512, 15);
    band.ap[2] = std::clamp<std::int32_t>(ap2, -12288, 12288);

    // UPPOL1
    const std::int32_t leak1 = shr(band.a[1] * 32640, 15);
    band.ap[1] = sat16((band.sg[0] == band.sg[1] ? 192 : -192) + leak1);
    const std::int32_t limit = sat16(15360 - band.ap[2]);
    band.ap[1] = std::clamp(band.ap[1], -limit, limit);

    // UPZERO
    const std::int32_t gain = d == 0 ? 0 : 128;
    band.sg[0] = sign_of(d);
    for (std::size_t i = 1; i < 7; ++i) {
        band.sg[i] = sign_of(band.d[i]);
        const std::int32_t step = band.sg[i] == band.sg[0] ? gain : -gain;
        band.bp[i] = sat16(step + shr(band.b[i] * 32640, 15));
    }

    // DELAYZ and DELAYA
    for (std::size_t i = 6; i > 0; --i) {
        band.d[i] = band.d[i - 1];
        band.b[i] = band.bp[i];
    }
    for (std::size_t i = 2; i > 0; --i) {
        band.r[i] = band.r[i - 1];
        band.p[i] = band.p[i - 1];
        band.a[i] = band.ap[i];
    }

    // FILTEP
    const std::int32_t pole1 = shr(band.a[1] * sat16(band.r[1] + band.r[1]), 15);
    const std::int32_t pole2 = shr(band.a[2] * sat16(band.r[2] + band.r[2]), 15);
    band.sp = sat16(pole1 + pole2);

    // FILTEZ
    std::int32_t sz = 0;
    for (std::size_t i = 6; i > 0; --i) sz += shr(band.b[i] * sat16(band.d[i] + band.d[i]), 15);
    band.sz = sat16(sz);

    // PREDIC
    band.s = sat16(band.sp + band.sz);
}

// ---- encoder ----------------------------------------------------------------------------------

Encoder::Encoder() : low_(reset_band(kLowDetReset)), high_(reset_band(kHighDetReset)) {}

std::uint8_t Encoder::pair(std::int16_t first, std::int16_t second) {
    // Transmit QMF: the earlier sample enters the delay line first; every other filter output
    // is kept, giving one low-band and one high-band sample per pair.
    std::copy(qmf_.begin() + 2, qmf_.end(), qmf_.begin());
    qmf_[22] = first;
    qmf_[23] = second;
    std::int32_t sum_odd = 0;
    std::int32_t sum_even = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        sum_odd += qmf_[2 * i] * kQmf[i];
        sum_even += qmf_[2 * i + 1] * kQmf[11 - i];
    }
    const std::int32_t xl = shr(sum_even + sum_odd, 14);
    const std::int32_t xh = shr(sum_even - sum_odd, 14);

    // 1L SUBTRA + QUANTL: the magnitude of the difference against the scaled decision levels.
    const std::int32_t el = sat16(xl - low_.s);
    const std::int32_t el_mag = el >= 0 ? el : -(el + 1);
    std::size_t level = 1;
    while (level < 30 && el_mag >= shr(kQ6[level] * low_.det, 12)) ++level;
    const std::int32_t il = el < 0 ? kIln[level] : kIlp[level];
    adapt_low(low_, il);

    // 1H SUBTRA + QUANTH
    const std::int32_t eh = sat16(xh - high_.s);
    const std::int32_t eh_mag = eh >= 0 ? eh : -(eh + 1);
    const std::size_t mih = eh_mag >= shr(564 * high_.det, 12) ? 2 : 1;
    const std::int32_t ih = eh < 0 ? kIhn[mih] : kIhp[mih];
    adapt_high(high_, ih);

    return static_cast<std::uint8_t>((ih << 6) | il);
}

std::size_t Encoder::encode(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
    std::size_t written = 0;
    std::size_t i = 0;
    if (pending_ && !samples.empty()) {
        out[written++] = pair(pending_sample_, samples[0]);
        pending_ = false;
        i = 1;
    }
    for (; i + 1 < samples.size(); i += 2) out[written++] = pair(samples[i], samples[i + 1]);
    if (i < samples.size()) {
        pending_ = true;
        pending_sample_ = samples[i];
    }
    return written;
}

std::vector<std::uint8_t> Encoder::encode(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(((pending_ ? 1 : 0) + samples.size()) / 2);
    out.resize(encode(samples, out));
    return out;
}

// ---- decoder ----------------------------------------------------------------------------------

Decoder::Decoder() : low_(reset_band(kLowDetReset)), high_(reset_band(kHighDetReset)) {}

std::size_t Decoder::decode(std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) {
    std::size_t written = 0;
    for (const std::uint8_t byte : bytes) {
        const std::int32_t il = byte & 0x3F;
        const std::int32_t ih = (byte >> 6) & 0x03;

        // 5L INVQBL + RECONS + 6L LIMIT: the low band from the whole 6-bit code.
        const std::int32_t dl = shr(low_.det * kQm6[static_cast<std::size_t>(il)], 15);
        const std::int32_t rl = std::clamp<std::int32_t>(low_.s + dl, -16384, 16383);
        adapt_low(low_, il);

        // 2H INVQAH + 5H RECONS + 6H LIMIT, then the high band's adaptation.
        const std::int32_t sh = high_.s;
        const std::int32_t dh = adapt_high(high_, ih);
        const std::int32_t rh = std::clamp<std::int32_t>(dh + sh, -16384, 16383);

        // Receive QMF: sum and difference of the bands enter the delay line; two samples out.
        std::copy(qmf_.begin() + 2, qmf_.end(), qmf_.begin());
        qmf_[22] = rl + rh;
        qmf_[23] = rl - rh;
        std::int32_t out1 = 0;
        std::int32_t out2 = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            out2 += qmf_[2 * i] * kQmf[i];
            out1 += qmf_[2 * i + 1] * kQmf[11 - i];
        }
        out[written++] = static_cast<std::int16_t>(sat16(shr(out1, 11)));
        out[written++] = static_cast<std::int16_t>(sat16(shr(out2, 11)));
    }
    return written;
}

std::vector<std::int16_t> Decoder::decode(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> out(bytes.size() * 2);
    decode(bytes, out);
    return out;
}

}  // namespace vortell::telephony::sip::g722
