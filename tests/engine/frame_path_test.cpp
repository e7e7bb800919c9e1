// The caller's frame path of a whole session: frames handed over through the caller feed and
// taken on the 20 ms tick (a full feed spills into the inbox without losing the order), the live
// recogniser fed off the session's strand, the monitor's listeners, and what the recording and
// the row keep.
#include <gtest/gtest.h>

#include <fstream>

#include "db/calls.h"
#include "engine/audio/pcm.h"
#include "engine/live/monitor.h"
#include "engine/session_support.h"

namespace vortell::engine::test {
namespace {

using models::CallStatus;

std::vector<std::int16_t> wav_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    }
    return out;
}

void caller_first(models::AgentInput& a) { a.advanced.caller_speaks_first = true; }

// A frame waits in the feed for the session's tick. When the feed is full (the session is not
// ticking), frames take the inbox, and the session plays the feed's older frames before them:
// the recording holds every frame once, in the order sent.
TEST(CallerFeed, FramesWaitForTheTickAndAFullFeedSpillsWithoutReordering) {
    Rig rig;
    rig.start_or_fail({.agent = caller_first});  // no agent audio in the recording
    auto& feed = *rig.handle->feed;
    std::int16_t next = 1;
    auto frame = [&] { return std::vector<std::int16_t>(320, next++); };
    ASSERT_TRUE(rig.handle->send_audio(frame()));
    EXPECT_EQ(feed.ring().size(), 320u);
    rig.drain();
    EXPECT_EQ(feed.ring().size(), 320u) << "nothing wakes the session for a frame";
    rig.session->on_pace_tick();
    EXPECT_EQ(feed.ring().size(), 0u);

    // The session stalls: 60 frames, of which the feed holds 51; the rest take the inbox, and so
    // does every frame until the session has handled them.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(rig.handle->send_audio(frame()));
    EXPECT_EQ(feed.ring().size(), 51u * 320u);
    EXPECT_EQ(feed.spilled(), 9u);
    rig.drain();  // the first spilled frame plays the feed's frames first
    EXPECT_EQ(feed.spilled(), 0u);
    EXPECT_EQ(feed.ring().size(), 0u);
    ASSERT_TRUE(rig.handle->send_audio(frame()));  // back to the feed
    EXPECT_EQ(feed.ring().size(), 320u);
    rig.session->on_pace_tick();

    rig.handle->send(control::CallerHangup{});
    rig.drain();
    rig.finish();
    EXPECT_FALSE(rig.handle->send_audio(frame())) << "an ended session takes no audio";
    const auto row = rig.row();
    ASSERT_TRUE(row.recording_path);
    const auto samples = wav_samples(*row.recording_path);
    ASSERT_EQ(samples.size(), 62u * 320u);
    for (std::size_t f = 0; f < 62; ++f) ASSERT_EQ(samples[f * 320], static_cast<std::int16_t>(f + 1)) << "frame " << f;
}

// The live recogniser hears the utterance as it is spoken, through the feed's drainer, and the
// caller's turn is its text.
TEST(LiveRecognition, TheUtteranceReachesTheStreamOffTheSessionsStrandAndItsTextIsTheTurn) {
    Rig rig;
    auto live = std::make_shared<RecordingLive>();
    live->text = "Aș vrea o programare mâine.";
    rig.stt->live_stream = live;
    rig.start_or_fail();
    rig.run(1500ms);  // the opening is heard
    rig.speak(1000ms);
    EXPECT_FALSE(live->log.empty()) << "fed while the caller speaks";
    rig.run(1500ms);
    ASSERT_EQ(live->finished.size(), 1u);
    EXPECT_GE(live->finished[0], 16000u) << "the whole utterance with its pre-roll";
    EXPECT_TRUE(rig.stt->heard.empty()) << "no upload of the utterance";
    const auto turns = rig.turns();
    ASSERT_GE(turns.size(), 2u);
    EXPECT_EQ(turns[1].text, "Aș vrea o programare mâine.");
}

// A listener hears the caller's frames and the agent as the caller heard it, about one drain
// (20 ms) later; when the call ends it gets the audio still on its way, then the end, once; a
// subscription for a call that has ended is refused.
TEST(MonitorListener, HearsBothSidesThenTheEndAndAnEndedCallTakesNoListener) {
    Rig rig({.monitor = true});
    rig.start_or_fail();
    auto hub = std::static_pointer_cast<monitor::MonitorHub>(rig.ctx->monitor);
    const std::string call_id = rig.handle->call_id;
    auto token = hub->issue_token(call_id);
    ASSERT_TRUE(token);
    auto sub = hub->subscribe(*token);
    ASSERT_TRUE(sub);
    rig.speak(400ms);
    std::size_t pairs = 0;
    bool agent_heard = false;
    auto take = [&] {
        for (auto got = sub->try_next(); got; got = sub->try_next()) {
            if (got->kind != monitor::Frame::Kind::audio) continue;
            const auto* b = reinterpret_cast<const unsigned char*>(got->audio->data());
            for (std::size_t i = 0; i + 3 < got->audio->size(); i += 4) {
                agent_heard = agent_heard || (b[i + 2] | (b[i + 3] << 8)) != 0;
            }
            pairs += got->audio->size() / 4;
        }
    };
    take();
    EXPECT_GE(pairs, 300u * 16);  // 400 ms of frames but the last drain
    EXPECT_TRUE(agent_heard) << "the opening, as heard";
    auto late = hub->issue_token(call_id);
    ASSERT_TRUE(late);
    rig.handle->send(control::CallerHangup{});
    rig.drain();
    rig.finish();
    EXPECT_EQ(hub->subscribe(*late), nullptr) << "the call has ended";
    rig.clock.advance(20ms);
    std::vector<monitor::Frame::Kind> kinds;
    for (auto got = sub->try_next(); got; got = sub->try_next()) kinds.push_back(got->kind);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), monitor::Frame::Kind::ended);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), monitor::Frame::Kind::ended), 1);
}

// The row names its recording from the start (a killed run leaves it findable); a call that
// recorded nothing ends without one; "call:ended" and the row give one duration.
TEST(CallRow, NamesItsRecordingFromTheStartAndEndsWithTheEventsDuration) {
    Rig rig;
    rig.start_or_fail();
    const auto live = rig.row();
    ASSERT_TRUE(live.recording_path);
    EXPECT_EQ(std::filesystem::path(*live.recording_path), rig.dir / "recordings" / (live.id + ".wav"));
    rig.run(2130ms);
    rig.handle->send(control::CallerHangup{});
    rig.drain();
    rig.finish();
    const auto row = rig.row();
    const auto ended = rig.host->named("call:ended");
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_TRUE(row.duration_ms);
    EXPECT_EQ(ended[0].payload.at("duration_ms").get<std::int64_t>(), static_cast<std::int64_t>(*row.duration_ms));
    EXPECT_EQ(*row.duration_ms, 2140u);  // the manual clock's elapsed time, ticks included

    Rig silent;
    silent.start_or_fail({.attach = false});
    silent.clock.advance(kTransportWait);
    silent.session->on_transport_timeout();
    silent.finish();
    EXPECT_FALSE(silent.row().recording_path) << "no audio, no file, no path";
}

}  // namespace
}  // namespace vortell::engine::test
