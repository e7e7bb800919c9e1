// The resampler: exact lengths, streaming that does not depend on how the input is cut, and
// agreement with libsoxr (very high quality) on sines.
#include "engine/audio/resampler.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include <gtest/gtest.h>
#include <soxr.h>

#include "engine/audio/audio_support.h"

namespace vortell::engine::audio {
namespace {

std::vector<std::int16_t> soxr_resample(const std::vector<std::int16_t>& in, double from, double to) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(std::ceil(in.size() * to / from)) + 16);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_error_t err = soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done,
                                          &io, &q, nullptr);
    EXPECT_EQ(err, nullptr) << err;
    out.resize(done);
    return out;
}

TEST(Resampler, EqualRatesAndEmptyInputPassThrough) {
    const std::vector<std::int16_t> in = {1, -2, 3, 32767, -32768};
    Resampler r(16000, 16000);
    EXPECT_EQ(r.process(in), in);
    EXPECT_TRUE(r.flush().empty());
    EXPECT_EQ(resample(in, 8000, 8000), in);
    EXPECT_TRUE(resample({}, 8000, 16000).empty());
    // A rate of 0 counts as 1.
    EXPECT_EQ(Resampler(0, 1).process(in), in);
}

TEST(Resampler, OneShotLengthsAreExact) {
    struct Case {
        std::uint32_t from, to;
        std::size_t n, expected;
    };
    const Case cases[] = {
        {16000, 48000, 16000, 48000}, {48000, 16000, 48000, 16000}, {8000, 16000, 160, 320},
        {16000, 8000, 321, 161},      {22050, 16000, 22050, 16000}, {24000, 16000, 1001, 667},
        {44100, 16000, 7, 3},         {16000, 44100, 1, 3},
    };
    for (const Case& c : cases) {
        const auto in = test::sine(440, 0.5, c.from, c.n);
        EXPECT_EQ(resample(in, c.from, c.to).size(), c.expected) << c.from << " -> " << c.to << ", " << c.n;
    }
}

TEST(Resampler, StreamingDoesNotDependOnTheChunking) {
    const std::pair<std::uint32_t, std::uint32_t> rates[] = {{8000, 16000}, {16000, 8000}, {22050, 16000},
                                                             {16000, 48000}, {48000, 16000}, {44100, 16000},
                                                             // a ratio without a precomputed kernel
                                                             {48000, 44099}};
    std::mt19937 rng(7);
    for (auto [from, to] : rates) {
        const auto in = test::sine(700, 0.6, from, 9000);
        Resampler whole(from, to);
        auto expected = whole.process(in);
        const auto tail = whole.flush();
        expected.insert(expected.end(), tail.begin(), tail.end());
        for (int round = 0; round < 4; ++round) {
            Resampler r(from, to);
            std::vector<std::int16_t> got;
            std::size_t at = 0;
            while (at < in.size()) {
                const std::size_t n = std::min<std::size_t>(in.size() - at, rng() % 700);  // empty chunks too
                const std::size_t before = got.size();
                r.process_into(std::span(in).subspan(at, n), got);
                EXPECT_LE(got.size() - before, static_cast<std::size_t>(n / r.step()) + 2);
                at += n;
            }
            const auto t = r.flush();
            got.insert(got.end(), t.begin(), t.end());
            ASSERT_EQ(got, expected) << from << " -> " << to << ", round " << round;
        }
    }
}

TEST(Resampler, EightKilohertzFramesComeOutAsTwiceAsManySamples) {
    Resampler r(8000, 16000);
    EXPECT_EQ(r.half(), 24u);  // the stream is 24 input samples (3 ms) late
    const auto in = test::sine(300, 0.5, 8000, 160 * 50);
    std::vector<std::int16_t> out;
    out.reserve(20000);
    for (std::size_t f = 0; f < 50; ++f) {
        const std::size_t before = out.size();
        r.process_into(std::span(in).subspan(f * 160, 160), out);
        EXPECT_EQ(out.size() - before, 320u) << "frame " << f;
    }
    // The delay: the first 48 output samples belong to the leading zeros, then the signal.
    const auto aligned = resample(in, 8000, 16000);
    for (std::size_t i = 200; i < 1000; ++i) EXPECT_NEAR(out[i + 48], aligned[i], 1) << i;
}

// Differences from libsoxr (very high quality), relative to full scale, over the signal
// without its first and last 10 ms (where the two treat the edges differently). Tolerance: the
// RMS of the difference stays 50 dB below full scale and no sample differs by more than 1% of
// full scale. The sines lie in the pass band, at most 3/4 of the lower Nyquist frequency (the
// kernel's cut-off is at 0.9 of it, and the two filters differ in their transition bands). Where the kernel's delay is not a whole number of output samples, our one-shot
// output keeps the fraction (at most half an output sample); libsoxr is then given the same sine
// advanced by that fraction, so that both describe the same instants.
TEST(Resampler, MatchesLibsoxrOnSines) {
    struct Case {
        std::uint32_t from, to;
        double freq;
    };
    const Case cases[] = {
        {8000, 16000, 440},   {8000, 16000, 3000},  {16000, 8000, 1000},  {16000, 48000, 5000},
        {48000, 16000, 1000}, {48000, 16000, 6000}, {22050, 16000, 2500}, {24000, 16000, 440},
        {44100, 16000, 6000}, {16000, 24000, 3500}, {16000, 22050, 6000}, {8000, 48000, 3000}, {48000, 44099, 9000},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.from / 2;
        const auto in = test::sine(c.freq, 0.7, c.from, n);
        const auto ours = resample(in, c.from, c.to);

        const Resampler probe(c.from, c.to);
        const double delay = static_cast<double>(probe.half());
        const double offset = std::round(delay / probe.step()) * probe.step() - delay;  // input samples
        std::vector<std::int16_t> shifted(n);
        for (std::size_t i = 0; i < n; ++i)
            shifted[i] = static_cast<std::int16_t>(std::lround(
                0.7 * 32767.0 * std::sin(2 * std::numbers::pi * c.freq * (static_cast<double>(i) + offset) / c.from)));
        const auto ref = soxr_resample(shifted, c.from, c.to);

        // Lengths may differ by the rounding of half a sample (ours rounds halves up).
        ASSERT_LE(std::max(ours.size(), ref.size()) - std::min(ours.size(), ref.size()), 1u) << c.from << " -> " << c.to;
        const std::size_t n_cmp = std::min(ours.size(), ref.size());
        const std::size_t edge = c.to / 100;
        double sum = 0;
        int worst = 0;
        for (std::size_t i = edge; i + edge < n_cmp; ++i) {
            const int d = ours[i] - ref[i];
            sum += static_cast<double>(d) * d;
            worst = std::max(worst, std::abs(d));
        }
        const double rms_db =
            20 * std::log10(std::sqrt(sum / static_cast<double>(n_cmp - 2 * edge)) / 32768.0 + 1e-12);
        EXPECT_LT(rms_db, -50.0) << c.from << " -> " << c.to << " at " << c.freq << " Hz";
        EXPECT_LE(worst, 328) << c.from << " -> " << c.to << " at " << c.freq << " Hz";
        std::printf("  %5u -> %5u Hz, %4.0f Hz sine: difference RMS %.1f dBFS, worst %d\n", c.from, c.to, c.freq,
                    rms_db, worst);
    }
}

TEST(Resampler, KeepsFullScaleWithinRange) {
    std::vector<std::int16_t> square(4000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? 32767 : -32768;
    const auto out = resample(square, 8000, 16000);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);  // the overshoot is clamped
}

}  // namespace
}  // namespace vortell::engine::audio
