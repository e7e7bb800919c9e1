// PCM byte streams, WAV files and the call recorder; sox reads what we write.
#include "engine/audio/recorder.h"

#include "core/data_disk.h"

#include <csignal>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/audio/audio_support.h"
#include "engine/audio/pcm.h"
#include "wait.h"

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
    rec->flush();  // the writer's pass, now
    const bool failed = rec->failed();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(failed);
    for (int f = 0; f < 10; ++f) rec->caller(tone);  // the call goes on
    EXPECT_FALSE(rec->finish());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// While the data disk reads full (the database keeps what room is left for the calls' records),
// a recording gives way as if the disk had refused it: nothing more is written, it is lost as to
// a full disk, and the call goes on. Before that, and for a recording begun once there is room
// again, it writes as ever.
TEST(Recorder, GivesWayWhileTheDataDiskReadsFull) {
    TempDir dir;
    const auto tone = test::sine(300, 0.3, 16000, 320);
    // A 20 ms tick of the session: a caller frame, then the tick's end.
    auto tick = [&](Recorder& r) {
        r.caller(tone);
        r.commit();
    };
    auto rec = Recorder::create(dir.path() / "given.wav");
    ASSERT_TRUE(rec);
    for (int f = 0; f < 10; ++f) tick(*rec);
    rec->flush();
    ASSERT_FALSE(rec->failed());
    const auto written = std::filesystem::file_size(dir.path() / "given.wav");
    ASSERT_GT(written, 44u) << "nothing but its header written";

    data_disk::set_full(true);
    for (int f = 0; f < 10; ++f) tick(*rec);
    rec->flush();
    const bool failed = rec->failed(), out_of_room = rec->out_of_room();
    const auto after = std::filesystem::file_size(dir.path() / "given.wav");
    data_disk::set_full(false);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(out_of_room) << "lost as to a full disk";
    EXPECT_EQ(after, written) << "it wrote into the room kept for the records";
    for (int f = 0; f < 10; ++f) tick(*rec);  // the call goes on
    EXPECT_FALSE(rec->finish());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "given.wav"));

    auto later = Recorder::create(dir.path() / "later.wav");
    ASSERT_TRUE(later);
    for (int f = 0; f < 10; ++f) tick(*later);
    EXPECT_TRUE(later->finish());
}

std::vector<std::int16_t> data_of(const std::vector<std::uint8_t>& file) {
    std::vector<std::int16_t> data;
    for (std::size_t i = 44; i + 1 < file.size(); i += 2) data.push_back(static_cast<std::int16_t>(file[i] | (file[i + 1] << 8)));
    return data;
}

// Caller audio of a tick waits for the agent audio heard in the same tick; agent audio with no
// caller audio to go with waits at most 100 ms, then goes alone (the caller's side had a gap),
// so neither side drifts behind the other and the queue stays bounded.
TEST(Recorder, TheTwoSidesStayAlignedAndTheAgentQueueIsBounded) {
    TempDir dir;
    auto rec = Recorder::create(dir.path() / "aligned.wav");
    ASSERT_TRUE(rec);
    // One tick: the caller's frame comes first, the agent audio heard meanwhile after it.
    rec->caller(std::vector<std::int16_t>(320, 100));
    rec->agent_heard(std::vector<std::int16_t>(320, 7));
    rec->commit();
    // A tick in which the agent was silent: the caller's audio goes alone.
    rec->caller(std::vector<std::int16_t>(320, 100));
    rec->commit();
    // The caller's frames stop for a second while the agent speaks: its audio is written as it is
    // heard, beyond the 100 ms it may wait.
    for (int t = 0; t < 50; ++t) {
        rec->agent_heard(std::vector<std::int16_t>(320, 7));
        rec->commit();
        EXPECT_LE(rec->agent_queued(), Recorder::kAgentCarry);
    }
    // The caller comes back: mixed with the last 100 ms heard, never with older audio.
    rec->caller(std::vector<std::int16_t>(2000, 100));
    rec->commit();
    ASSERT_TRUE(rec->finish());
    const auto data = data_of(test::read_bytes(dir.path() / "aligned.wav"));
    ASSERT_EQ(data.size(), 320u + 320u + 50u * 320u - Recorder::kAgentCarry + 2000u);
    EXPECT_EQ(data[0], 107);
    EXPECT_EQ(data[320], 100);
    EXPECT_EQ(data[640], 7);
    const std::size_t back = 640 + 50 * 320 - Recorder::kAgentCarry;
    EXPECT_EQ(data[back - 1], 7);
    EXPECT_EQ(data[back], 107);
    EXPECT_EQ(data[back + Recorder::kAgentCarry - 1], 107);
    EXPECT_EQ(data[back + Recorder::kAgentCarry], 100);
}

// The file on disk always describes the audio it holds: a process killed during the call leaves
// a readable recording, at most one writer pass behind.
TEST(Recorder, TheHeaderFollowsTheFileAsItGrows) {
    TempDir dir;
    const auto path = dir.path() / "growing.wav";
    auto rec = Recorder::create(path);
    ASSERT_TRUE(rec);
    EXPECT_EQ(u32_at(test::read_bytes(path), 40), 0u);
    const auto tone = test::sine(300, 0.3, 16000, 320);
    for (int f = 0; f < 50; ++f) {
        rec->caller(tone);
        rec->commit();
    }
    rec->flush();
    auto file = test::read_bytes(path);
    EXPECT_EQ(file.size(), 44u + 32000u);
    EXPECT_EQ(u32_at(file, 40), 32000u);
    EXPECT_EQ(u32_at(file, 4), 32036u);
    EXPECT_EQ(soxi(path, "-s"), "16000");
    // The writer thread does the same on its own, every 250 ms.
    for (int f = 0; f < 50; ++f) rec->caller(tone);
    rec->commit();
    EXPECT_TRUE(vortell::test::eventually([&] { return u32_at(test::read_bytes(path), 40) == 64000u; }));
    ASSERT_TRUE(rec->finish());
}

// A shutdown that cannot wait for a call closes its recording with the final header; the
// session's later finish reports it once.
TEST(Recorder, AShutdownFinishesOpenRecordings) {
    TempDir dir;
    auto rec = Recorder::create(dir.path() / "open.wav");
    auto none = Recorder::create(dir.path() / "silent.wav");
    ASSERT_TRUE(rec && none);
    for (int f = 0; f < 10; ++f) rec->caller(std::vector<std::int16_t>(320, 5));
    rec->commit();
    finish_open_recordings();
    EXPECT_EQ(u32_at(test::read_bytes(dir.path() / "open.wav"), 40), 6400u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "silent.wav"));  // no audio, no file
    rec->caller(std::vector<std::int16_t>(320, 5));  // too late: the file is closed
    EXPECT_EQ(rec->finish(), (dir.path() / "open.wav").string());
    EXPECT_FALSE(rec->finish());
    EXPECT_FALSE(none->finish());
    EXPECT_EQ(u32_at(test::read_bytes(dir.path() / "open.wav"), 40), 6400u);
}

// What a killed run leaves: audio behind a header that claims less (or none). The header is
// made to describe the whole file; a file without audio goes; anything else is left alone.
TEST(Recorder, RepairingAKilledRunsRecordingDescribesTheWholeFile) {
    TempDir dir;
    const auto path = dir.path() / "killed.wav";
    std::vector<std::uint8_t> bytes(44 + 8 * 32000 + 1, 0);  // 8 s and a torn last sample
    const auto h = wav_header(0, 16000);
    std::copy(h.begin(), h.end(), bytes.begin());
    test::write_bytes(path, bytes);
    auto repaired = repair_recording(path);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, 256000u);
    EXPECT_EQ(soxi(path, "-D"), "8.000000");
    EXPECT_EQ(*repair_recording(path), 256000u);  // already right: nothing changes

    test::write_bytes(dir.path() / "empty.wav", {h.begin(), h.end()});
    EXPECT_EQ(*repair_recording(dir.path() / "empty.wav"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "empty.wav"));

    test::write_bytes(dir.path() / "other.wav", wav_bytes(std::vector<std::int16_t>(100, 1), 8000));
    EXPECT_EQ(repair_recording(dir.path() / "other.wav").error().code, ErrorCode::corrupt_file);
    EXPECT_EQ(repair_recording(dir.path() / "absent.wav").error().code, ErrorCode::io);
}

// A recording whose name is also another file's (a backup made of links, a file of the user's
// linked in): a new recording never writes into that file, and the repair after a kill writes its
// header into a copy of its own, so the other name keeps the bytes it had.
TEST(Recorder, ARecordingIsNeverWrittenThroughAnotherName) {
    TempDir dir;
    namespace fs = std::filesystem;
    const auto users = dir.path() / "users.wav";
    const std::vector<std::uint8_t> mine(1000, 7);
    test::write_bytes(users, mine);
    fs::create_hard_link(users, dir.path() / "new.wav");
    {
        auto rec = Recorder::create(dir.path() / "new.wav");
        ASSERT_TRUE(rec) << rec.error();
        rec->caller(std::vector<std::int16_t>(16000, 100));
        ASSERT_TRUE(rec->finish());
    }
    EXPECT_EQ(test::read_bytes(users), mine);
    EXPECT_EQ(soxi(dir.path() / "new.wav", "-D"), "1.000000");

    std::vector<std::uint8_t> killed(44 + 2 * 32000, 0);
    const auto h = wav_header(0, 16000);
    std::copy(h.begin(), h.end(), killed.begin());
    test::write_bytes(users, killed);
    fs::remove(dir.path() / "new.wav");
    fs::create_hard_link(users, dir.path() / "killed.wav");
    auto repaired = repair_recording(dir.path() / "killed.wav");
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, 64000u);
    EXPECT_EQ(soxi(dir.path() / "killed.wav", "-D"), "2.000000");
    EXPECT_EQ(test::read_bytes(users), killed);
    EXPECT_EQ(fs::hard_link_count(users), 1u);
}

}  // namespace
}  // namespace vortell::engine::audio
