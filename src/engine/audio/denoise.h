// Noise reduction of a caller utterance before it goes to speech recognition: the 16 kHz
// utterance is resampled to 48 kHz, passed through a noise-suppression filter in 480-sample
// frames, and brought back to 16 kHz with the same length.
//
// The filter is speexdsp's preprocessor (spectral noise suppression, no gain control), wrapped
// so that it behaves like the RNNoise filter the pipeline was designed around: 480-sample frames
// at 48 kHz in the 16-bit range, output delayed by one frame.
//
// CPU-bound (a few milliseconds per second of audio): run it on the blocking pool
// (`clean_for_stt`), never on a session's task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vortell::engine::audio {

class NoiseFilter {
public:
    static constexpr std::size_t kFrame = 480;
    static constexpr std::uint32_t kRateHz = 48000;

    NoiseFilter();
    ~NoiseFilter();
    NoiseFilter(const NoiseFilter&) = delete;
    NoiseFilter& operator=(const NoiseFilter&) = delete;

    // Cleans one frame; `out` receives the cleaned previous frame (zeros the first time).
    void process(std::span<const std::int16_t, kFrame> in, std::span<std::int16_t, kFrame> out);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The cleaned utterance, as long as the input (16 kHz in and out).
std::vector<std::int16_t> rnnoise_16k(std::span<const std::int16_t> samples);

// `rnnoise_16k` of a copy on the blocking pool; when that work fails, the samples unchanged.
boost::asio::awaitable<std::vector<std::int16_t>> clean_for_stt(boost::asio::thread_pool& pool,
                                                                std::vector<std::int16_t> samples);

}  // namespace vortell::engine::audio
