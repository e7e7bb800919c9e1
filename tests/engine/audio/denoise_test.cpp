// Noise reduction of an utterance: lengths kept, steady noise pulled down, speech kept.
#include "engine/audio/denoise.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/audio/audio_support.h"

namespace vortell::engine::audio {
namespace {

TEST(Denoise, KeepsTheLength) {
    for (std::size_t n : {0u, 1u, 479u, 16000u, 16001u}) {
        const auto in = test::sine(200, 0.2, 16000, n);
        EXPECT_EQ(rnnoise_16k(in).size(), n) << n;
    }
}

TEST(Denoise, PullsSteadyNoiseDownAndKeepsSpeech) {
    const auto noise = test::sox_noise("whitenoise", 4.0, 0.02);
    ASSERT_EQ(noise.size(), 64000u);
    const auto speech = test::speak("ro", "Aș dori să vorbesc cu un coleg despre factura mea");
    ASSERT_GT(speech.size(), 16000u);

    // Noise, then speech over the same noise.
    std::vector<std::int16_t> in = noise;
    for (std::size_t i = 0; i < speech.size() && 32000 + i < in.size(); ++i)
        in[32000 + i] = static_cast<std::int16_t>(std::clamp(in[32000 + i] + speech[i], -32768, 32767));
    const auto out = rnnoise_16k(in);

    // After a second of adaptation the noise alone is at least 12 dB lower.
    const double before = test::rms_db(in, 16000, 32000), after = test::rms_db(out, 16000, 32000);
    EXPECT_LT(after, before - 12) << before << " dB -> " << after << " dB";
    // The speech stretch loses much less.
    const double s_before = test::rms_db(in, 32000, 32000 + std::min<std::size_t>(speech.size(), 32000));
    const double s_after = test::rms_db(out, 32000, 32000 + std::min<std::size_t>(speech.size(), 32000));
    EXPECT_GT(s_after, s_before - 6) << s_before << " dB -> " << s_after << " dB";
}

TEST(Denoise, CleaningForRecognitionRunsOnTheBlockingPool) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    const auto in = test::sine(300, 0.3, 16000, 4000);
    std::vector<std::int16_t> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await clean_for_stt(pool, in); }, boost::asio::detached);
    io.run();
    pool.join();
    EXPECT_EQ(out.size(), in.size());
}

}  // namespace
}  // namespace vortell::engine::audio
