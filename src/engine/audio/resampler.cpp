#include "engine/audio/resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>

namespace vortell::engine::audio {

namespace {

constexpr int kPointsPerSample = 128;
constexpr int kHalfWidth = 24;
constexpr std::size_t kTableSize = 3074;  // 24 × 128 + 2 trailing zeros
constexpr double kCutoff = 0.9;
constexpr double kBeta = 7.0;
constexpr std::size_t kMaxPhaseWeights = 32768;  // 128 KiB per resampler at most

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
    double sum = 1.0, term = 1.0;
    for (int n = 1;; ++n) {
        const double r = z / (2.0 * n);
        term *= r * r;
        if (!(term > 1e-12 * sum)) break;
        sum += term;
    }
    return sum;
}

std::array<float, kTableSize> build_table() {
    std::array<float, kTableSize> t{};
    const double i0_beta = bessel_i0(kBeta);
    for (std::size_t k = 0; k < kTableSize; ++k) {
        const double x = static_cast<double>(k) / kPointsPerSample;
        if (x >= kHalfWidth) continue;
        const double y = kCutoff * x;
        const double sinc = y == 0.0 ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
        const double r = x / kHalfWidth;
        const double w = bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
        t[k] = static_cast<float>(sinc * w);
    }
    return t;
}

// Built once under the language's one-time initialisation of function statics.
const std::array<float, kTableSize>& table() {
    static const std::array<float, kTableSize> t = build_table();
    return t;
}

// The weighted sum of one output's taps. Eight partial sums side by side, combined in a fixed
// order at the end: the additions are not one chain that waits on itself at every tap (the
// compiler keeps the sums in vector registers), so a call's 20 ms frame is resampled several
// times faster than with one running sum, and every output still depends only on its own taps,
// never on how the input was cut. Floats: the sum of at most a few hundred taps of 16-bit values
// stays within a fraction of one step of the 64-bit sum. Built twice, for the baseline x86-64
// and for processors with AVX2 (twice the width), the loader picking the one the machine runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
float dot(const float* w, const float* h, std::size_t n) {
    float acc[8] = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (std::size_t k = 0; k < 8; ++k) acc[k] += w[j + k] * h[j + k];
    float tail = 0.0f;
    for (; j < n; ++j) tail += w[j] * h[j];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
}

// Rounded to the nearest sample, halves away from zero (as std::round, which is a call into the
// maths library on every output sample: conversion truncates towards zero, so a half added on
// the value's own side rounds the same way).
std::int16_t to_sample(double v) {
    if (!(v > -32768.5)) return -32768;  // also NaN
    if (v >= 32767.5) return 32767;
    return static_cast<std::int16_t>(v < 0.0 ? v - 0.5 : v + 0.5);
}

}  // namespace

Resampler::Resampler(std::uint32_t from_hz, std::uint32_t to_hz)
    : from_(from_hz == 0 ? 1 : from_hz), to_(to_hz == 0 ? 1 : to_hz) {
    step_ = static_cast<double>(from_) / to_;
    scale_ = std::min(static_cast<double>(to_) / from_, 1.0);
    half_ = static_cast<std::size_t>(std::ceil(kHalfWidth / scale_));
    history_.assign(half_, 0.0f);
    reserve(1024);
    (void)table();

    phase_step_ = std::gcd(from_, to_);
    const std::size_t phases = to_ / phase_step_, taps = 2 * half_;
    whole_step_ = from_ / to_;
    frac_step_ = from_ % to_;
    phases_ = phases;
    phase_inc_ = frac_step_ / phase_step_;
    if (from_ != to_ && phases * taps <= kMaxPhaseWeights) {
        phase_weights_.resize(phases * taps);
        phase_sums_.resize(phases);
        for (std::size_t p = 0; p < phases; ++p) {
            const double frac = static_cast<double>(p * phase_step_) / to_;
            double sum = 0.0;
            for (std::size_t j = 0; j < taps; ++j) {
                // Tap j is history index c - half + 1 + j for an output at c + frac.
                const auto w = static_cast<float>(kernel(frac + static_cast<double>(half_) - 1.0 - static_cast<double>(j)));
                phase_weights_[p * taps + j] = w;
                sum += w;
            }
            phase_sums_[p] = sum;
        }
    }
}

double Resampler::kernel(double distance) const {
    const auto& t = table();
    const double d = std::abs(scale_ * distance) * kPointsPerSample;
    const std::size_t k = static_cast<std::size_t>(d);
    if (k + 1 >= kTableSize) return 0.0;
    return t[k] + (t[k + 1] - t[k]) * (d - static_cast<double>(k));
}

void Resampler::reserve(std::size_t n) {
    // After each call at most 2 × half + 1 samples stay; a new chunk comes on top.
    history_.reserve(2 * half_ + 2 + n);
}

void Resampler::process_into(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
    if (from_ == to_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    const std::size_t kept = history_.size();
    history_.resize(kept + in.size());
    std::transform(in.begin(), in.end(), history_.begin() + static_cast<std::ptrdiff_t>(kept),
                   [](std::int16_t s) { return static_cast<float>(s); });
    const std::size_t len = history_.size();
    const std::size_t taps = 2 * half_;
    while (whole_ + half_ < len) {
        const std::size_t c = whole_;
        double sum = 0.0, weights = 0.0;
        if (!phase_weights_.empty() && c + 1 >= half_) {
            // Every tap inside the history: the precomputed weights of this phase.
            const std::size_t p = static_cast<std::size_t>(phase_);
            sum = dot(phase_weights_.data() + p * taps, history_.data() + (c + 1 - half_), taps);
            weights = phase_sums_[p];
        } else {
            const double position = static_cast<double>(c) + static_cast<double>(frac_) / to_;
            const std::size_t first = c + 1 > half_ ? c + 1 - half_ : 0;
            const std::size_t last = std::min(len - 1, c + half_);
            for (std::size_t i = first; i <= last; ++i) {
                const double w = kernel(position - static_cast<double>(i));
                sum += w * history_[i];
                weights += w;
            }
        }
        out.push_back(to_sample(std::abs(weights) > 1e-6 ? sum / weights : sum));
        // position += step, exactly: step = from ÷ to (the fraction wraps at most once).
        frac_ += frac_step_;
        whole_ += whole_step_;
        phase_ += phase_inc_;
        if (frac_ >= to_) {
            frac_ -= to_;
            ++whole_;
            phase_ -= phases_;
        }
    }
    if (whole_ > half_) {
        const std::size_t drop = std::min(whole_ - half_, history_.size());
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        whole_ -= drop;
    }
}

std::vector<std::int16_t> Resampler::process(std::span<const std::int16_t> in) {
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) / step_) + 2);
    process_into(in, out);
    return out;
}

std::vector<std::int16_t> Resampler::flush() {
    if (from_ == to_) return {};  // nothing is held back when the rates are equal
    const std::vector<std::int16_t> zeros(half_, 0);
    return process(zeros);
}

std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, std::uint32_t from_hz,
                                   std::uint32_t to_hz) {
    Resampler r(from_hz, to_hz);
    if (r.from_hz() == r.to_hz() || samples.empty()) return {samples.begin(), samples.end()};
    r.reserve(samples.size());
    std::vector<std::int16_t> out = r.process(samples);
    const std::vector<std::int16_t> tail = r.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    const auto delay = static_cast<std::size_t>(std::round(static_cast<double>(r.half()) / r.step()));
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), delay)));
    const auto want = static_cast<std::size_t>(
        std::round(static_cast<double>(samples.size()) * r.to_hz() / r.from_hz()));
    if (out.size() > want) out.resize(want);
    return out;
}

}  // namespace vortell::engine::audio
