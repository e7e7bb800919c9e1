/*
 * Cleans speech with speexdsp one frame at a time, and hides the one-frame delay from callers that
 * pass a whole utterance. `clean_for_stt` hands a copy to the pool, where `rnnoise_16k` builds its
 * own filter, feeds it padded frames and realigns the result. The filter adapts from frame to
 * frame, so one instance serves one stream, in order.
 */
#include "engine/audio/denoise.h"

#include <algorithm>

#include <speex/speex_preprocess.h>

#include "engine/audio/resampler.h"
#include "platform/runtime/blocking.h"

namespace vortell::engine::audio {

namespace {
// How far the preprocessor may pull noise down [dB].
constexpr int kNoiseSuppressDb = -30;
}  // namespace

struct NoiseFilter::State {
    SpeexPreprocessState* st = nullptr;
    // Holds the last frame already cleaned, waiting to be handed out by the next call.
    std::array<std::int16_t, kFrame> previous{};
};

NoiseFilter::NoiseFilter() : s_(std::make_unique<State>()) {
    s_->st = speex_preprocess_state_init(static_cast<int>(kFrame), static_cast<int>(kRateHz));
    int on = 1, off = 0, level = kNoiseSuppressDb;
    speex_preprocess_ctl(s_->st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(s_->st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(s_->st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(s_->st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &level);
}

NoiseFilter::~NoiseFilter() {
    if (s_->st) speex_preprocess_state_destroy(s_->st);
}

void NoiseFilter::process(std::span<const std::int16_t, kFrame> in, std::span<std::int16_t, kFrame> out) {
    // The order matters: the waiting frame leaves before the new one overwrites it, and the new
    // one is then cleaned in place. `in` and `out` must not overlap, since `out` is written before
    // `in` is read.
    std::copy(s_->previous.begin(), s_->previous.end(), out.begin());
    std::copy(in.begin(), in.end(), s_->previous.begin());
    speex_preprocess_run(s_->st, s_->previous.data());
}

std::vector<std::int16_t> rnnoise_16k(std::span<const std::int16_t> samples) {
    if (samples.empty()) return {};
    std::vector<std::int16_t> wide = resample(samples, 16000, NoiseFilter::kRateHz);
    const std::size_t m = wide.size();
    constexpr std::size_t F = NoiseFilter::kFrame;
    // Rounds up to whole frames and adds one of silence to push the last real frame out of the
    // delay. For m = 1000 that is 3 + 1 frames, 1920 samples; the loop collects 1440, later
    // trimmed to 1000.
    wide.resize(((m + F - 1) / F + 1) * F, 0);

    NoiseFilter filter;
    std::vector<std::int16_t> cleaned;
    cleaned.reserve(wide.size());
    std::array<std::int16_t, F> frame{};
    // The first frame's output is the filter's delay and is dropped.
    filter.process(std::span<const std::int16_t, F>(wide.data(), F), frame);
    for (std::size_t at = F; at + F <= wide.size(); at += F) {
        filter.process(std::span<const std::int16_t, F>(wide.data() + at, F), frame);
        cleaned.insert(cleaned.end(), frame.begin(), frame.end());
    }
    cleaned.resize(std::min(m, cleaned.size()));

    std::vector<std::int16_t> out = resample(cleaned, NoiseFilter::kRateHz, 16000);
    // Fills up with silence if the two rate conversions came out short.
    if (out.size() < samples.size()) out.resize(samples.size(), 0);
    return out;
}

boost::asio::awaitable<std::vector<std::int16_t>> clean_for_stt(boost::asio::thread_pool& pool,
                                                                std::vector<std::int16_t> samples) {
    // The work owns its copy, so `samples` stays intact here as the fallback.
    auto copy = samples;
    auto work = [copy = std::move(copy)] { return rnnoise_16k(copy); };
    auto cleaned = co_await runtime::spawn_blocking(pool, std::move(work));
    if (!cleaned) co_return samples;
    co_return std::move(*cleaned);
}

}  // namespace vortell::engine::audio
