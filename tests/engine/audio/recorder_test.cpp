// PCM byte streams, WAV files and the call recorder; sox reads what we write.
#include "engine/audio/recorder.h"

#include <csignal>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/audio/audio_support.h"
#include "engine/audio/pcm.h"

namespace vortell::engine::audio {
namespace {

using test::TempDir;

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string soxi(const std::filesystem::path& file, const char* what) {
    bool ok = false;
    auto out = test::run(fmt::format("soxi {} '{}' 2>&1", what, file.string()), &ok);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return ok ? out : "soxi failed: " + out;
}

TEST(Pcm, ByteStreamsCutAnywhereKeepTheirSamples) {
    const std::vector<std::int16_t> samples = {0x0102, -2, 32767, -32768, 0};
    const auto bytes = pcm16_to_le_bytes(samples);
    ASSERT_EQ(bytes.size(), 10u);
    EXPECT_EQ(bytes[0], 0x02);
    EXPECT_EQ(bytes[1], 0x01);

    // Chunks of 3 and 1 bytes: one sample, then the second from the carried byte.
    PcmCarry carry;
    EXPECT_EQ(pcm16_from_le_bytes(std::span(bytes).first(3), carry), (std::vector<std::int16_t>{0x0102}));
    EXPECT_TRUE(carry.pending);
    EXPECT_EQ(pcm16_from_le_bytes(std::span(bytes).subspan(3, 1), carry), (std::vector<std::int16_t>{-2}));
    EXPECT_FALSE(carry.pending);

    // Every cut of the stream gives the same samples.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        PcmCarry c;
        auto got = pcm16_from_le_bytes(std::span(bytes).first(cut), c);
        const auto rest = pcm16_from_le_bytes(std::span(bytes).subspan(cut), c);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, samples) << "cut at " << cut;
        EXPECT_FALSE(c.pending);
    }
    PcmCarry c;
    EXPECT_TRUE(pcm16_from_le_bytes({}, c).empty());
}

TEST(Pcm, WavFilesAreReadBySox) {
    TempDir dir;
    const auto samples = test::sine(440, 0.5, 8000, 8000);
    const auto wav = wav_bytes(samples, 8000);
    ASSERT_EQ(wav.size(), 44u + 16000u);
    EXPECT_EQ(u32_at(wav, 4), 16036u);
    EXPECT_EQ(u32_at(wav, 24), 8000u);
    EXPECT_EQ(u32_at(wav, 28), 16000u);
    EXPECT_EQ(u32_at(wav, 40), 16000u);
    test::write_bytes(dir.path() / "a.wav", wav);
    EXPECT_EQ(soxi(dir.path() / "a.wav", "-r"), "8000");
    EXPECT_EQ(soxi(dir.path() / "a.wav", "-c"), "1");
    EXPECT_EQ(soxi(dir.path() / "a.wav", "-s"), "8000");
    EXPECT_EQ(soxi(dir.path() / "a.wav", "-b"), "16");
    bool ok = false;
    test::run(fmt::format("sox '{}' -t s16 '{}'", (dir.path() / "a.wav").string(), (dir.path() / "a.raw").string()), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(test::read_s16(dir.path() / "a.raw"), samples);

    // The header never claims more than a WAV file can hold.
    const auto h = wav_header(0xFFFFFFFFu, 16000);
    EXPECT_EQ(u32_at({h.begin(), h.end()}, 40), kWavMaxDataBytes);
    EXPECT_EQ(u32_at({h.begin(), h.end()}, 4), kWavMaxDataBytes + 36);
}

TEST(Pcm, TwilioMediaIsDecodedAndDoubled) {
    Resampler r(8000, 16000);
    std::vector<std::uint8_t> payload(160, 0xFF);  // µ-law silence
    EXPECT_EQ(twilio_to_engine(payload, r), std::vector<std::int16_t>(320, 0));
    const std::vector<std::uint8_t> loud(160, 0x80);  // +32124
    const auto out = twilio_to_engine(loud, r);
    ASSERT_EQ(out.size(), 320u);
    EXPECT_EQ(out.front(), 0);  // the stream is 24 input samples late
    EXPECT_NEAR(out.back(), 32124, 50);
}

TEST(Recorder, MixesHeardAgentAudioIntoCallerFramesAndWritesTheRest) {
    TempDir dir;
    const auto path = dir.path() / "abcd1234.wav";
    auto rec = Recorder::create(path);
    ASSERT_TRUE(rec) << rec.error();
    rec->agent_heard(std::vector<std::int16_t>{10000, 10000, -20000, 5, 6, 7});
    rec->caller(std::vector<std::int16_t>{30000, -100, -20000, 1});
    rec->caller(std::vector<std::int16_t>{2});
    EXPECT_EQ(rec->agent_queued(), 1u);
    const auto kept = rec->finish();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, path.string());
    EXPECT_FALSE(rec->finish());  // once

    const auto file = test::read_bytes(path);
    ASSERT_EQ(file.size(), 44u + 12u);
    EXPECT_EQ(u32_at(file, 40), 12u);
    EXPECT_EQ(u32_at(file, 4), 48u);
    std::vector<std::int16_t> data;
    for (std::size_t i = 44; i < file.size(); i += 2)
        data.push_back(static_cast<std::int16_t>(file[i] | (file[i + 1] << 8)));
    // 30,000 + 10,000 saturates; -20,000 + -20,000 saturates low; then the unmixed rest.
    EXPECT_EQ(data, (std::vector<std::int16_t>{32767, 9900, -32768, 6, 8, 7}));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Recorder, TwoSecondsOfCallerAudioMakeAReadableRecording) {
    TempDir dir;
    const auto path = dir.path() / "two.wav";
    auto rec = Recorder::create(path);
    ASSERT_TRUE(rec);
    const auto tone = test::sine(300, 0.3, 16000, 320);
    for (int f = 0; f < 100; ++f) rec->caller(tone);
    ASSERT_TRUE(rec->finish());
    const auto file = test::read_bytes(path);
    EXPECT_EQ(u32_at(file, 40), 64000u);
    EXPECT_EQ(u32_at(file, 4), 64036u);
    EXPECT_EQ(soxi(path, "-r"), "16000");
    EXPECT_EQ(soxi(path, "-s"), "32000");
}

TEST(Recorder, WithoutAudioThereIsNoFileButAgentAudioAloneIsKept) {
    TempDir dir;
    {
        auto rec = Recorder::create(dir.path() / "empty.wav");
        ASSERT_TRUE(rec);
        EXPECT_FALSE(rec->finish());
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "empty.wav"));
    }
    {
        auto rec = Recorder::create(dir.path() / "agent.wav");
        ASSERT_TRUE(rec);
        rec->agent_heard(std::vector<std::int16_t>(1600, 100));
        ASSERT_TRUE(rec->finish());
        EXPECT_EQ(u32_at(test::read_bytes(dir.path() / "agent.wav"), 40), 3200u);
    }
    EXPECT_EQ(Recorder::create(dir.path() / "missing" / "x.wav").error().code, ErrorCode::io);
}

// A write error in the middle of a call (here: the file size limit, as a full disk would) is
// remembered; the partial file is removed and no recording is reported.
TEST(Recorder, AWriteErrorLosesTheRecordingNotTheCall) {
    TempDir dir;
    const auto path = dir.path() / "full.wav";
    auto rec = Recorder::create(path);
    ASSERT_TRUE(rec);

    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 20000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto tone = test::sine(300, 0.3, 16000, 320);
    for (int f = 0; f < 100; ++f) rec->caller(tone);  // 64,000 bytes: past the limit
    const bool failed = rec->failed();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(failed);
    for (int f = 0; f < 10; ++f) rec->caller(tone);  // the call goes on
    EXPECT_FALSE(rec->finish());
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vortell::engine::audio
