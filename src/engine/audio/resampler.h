// The one streaming resampler of the system: every edge that reaches or leaves the engine's
// internal format (16-bit mono at 16,000 Hz) goes through it — the SIP and Twilio media, the
// browser voice socket, the speech providers, the local recogniser, the speaker, the fillers
// and the noise reduction.
//
// A windowed-sinc interpolator: Kaiser window (beta 7), half-width 24 input samples (stretched
// by the rate ratio when the rate goes down), cut-off at 0.9 of the lower Nyquist frequency. The
// kernel is read from one process-wide table of 3,074 floats (128 points per input sample,
// linearly interpolated) built once on first use and read-only afterwards.
//
// Streaming delay: the first output sample is centred on the first of `half` leading zeros, so a
// stream comes out delayed by `half` input samples (24 when the rate goes up); `resample` trims
// that delay away for whole signals.
//
// Cost: about 2 × `half` multiply-adds per output sample. `process_into` never allocates once
// the history has reached the largest chunk size seen (reserve it with `Resampler::reserve`), so
// it is fit for the 20 ms frame path. A `Resampler` belongs to one stream and one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vortell::engine::audio {

class Resampler {
public:
    // Rates [Hz]; a rate of 0 is taken as 1.
    Resampler(std::uint32_t from_hz, std::uint32_t to_hz);

    // Makes room for chunks of up to `n` input samples so that later calls do not allocate.
    void reserve(std::size_t n);

    // Appends to `out` the output samples that are complete so far; the rest waits in the
    // history for the next call. At most ⌊n ÷ step⌋ + 2 samples are appended. With equal rates
    // the input is appended unchanged.
    void process_into(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);
    std::vector<std::int16_t> process(std::span<const std::int16_t> in);

    // The tail of the stream: processes `half` zero samples.
    std::vector<std::int16_t> flush();

    std::uint32_t from_hz() const { return from_; }
    std::uint32_t to_hz() const { return to_; }
    // Input samples per output sample.
    double step() const { return step_; }
    // Kernel half-width [input samples]; also the streaming delay.
    std::size_t half() const { return half_; }

private:
    std::vector<float> history_;  // input not yet consumed, as floats of the 16-bit values
    double step_;
    double scale_;  // min(to ÷ from, 1)
    std::size_t half_;
    // Position of the next output sample in history coordinates, kept exactly as
    // `whole_ + frac_ ÷ to_` so that the output never depends on how the input was cut.
    std::size_t whole_ = 0;
    std::uint64_t frac_ = 0;
    // The kernel's weights for each fractional position the ratio can produce (to ÷ gcd of the
    // rates of them), 2 × `half` taps each, with their sums; empty when that table would be
    // large (unusual ratios), and then the weights are read from the sinc table per tap.
    std::vector<float> phase_weights_;
    std::vector<double> phase_sums_;  // of the weights as stored
    std::uint64_t phase_step_ = 1;  // gcd of the rates
    std::uint32_t from_, to_;
    // The step from one output to the next in the same terms, and `frac_ ÷ phase_step_` kept
    // beside it: the position advances by additions, no division per output sample.
    std::size_t whole_step_ = 0;
    std::uint64_t frac_step_ = 0;
    std::uint64_t phase_ = 0, phase_inc_ = 0, phases_ = 1;

    double kernel(double distance) const;  // weight of a tap `distance` input samples away
};

// The whole signal at once, aligned (the streaming delay removed) and trimmed to
// round(n × to ÷ from) samples. Equal rates or an empty input give a copy.
std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, std::uint32_t from_hz,
                                   std::uint32_t to_hz);

}  // namespace vortell::engine::audio
