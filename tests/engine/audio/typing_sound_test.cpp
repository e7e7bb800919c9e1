// The typing sound: the loop it plays and the decisions of each pacing step.
#include "engine/audio/typing_sound.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

namespace vortell::engine::audio {
namespace {

using Clock = TypingSound::Clock;
using std::chrono::milliseconds;

TEST(TypingLoop, IsFortyFiveSecondsOfBurstsAtTheTargetLevel) {
    const TypingLoop& loop = typing_loop();
    ASSERT_EQ(loop.samples.size(), 720000u);
    ASSERT_GT(loop.bursts.size(), 10u);
    double sum = 0;
    std::size_t len = 0;
    std::size_t previous_end = 0;
    for (auto [a, b] : loop.bursts) {
        EXPECT_LT(a, b);
        EXPECT_GE(a, previous_end);  // bursts follow one another
        previous_end = b;
        for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(loop.samples[i]) * loop.samples[i];
        len += b - a;
    }
    EXPECT_LE(previous_end, 720000u - 16000u);  // the last 1.5 s stay quiet, so the loop joins
    EXPECT_NEAR(20 * std::log10(std::sqrt(sum / len) / 32767.0), -28.0, 0.5);
    // The same seed gives the same loop.
    const TypingLoop again = synthesize(0x7970696E67A11CE5ull, 45.0f);
    EXPECT_EQ(again.samples, loop.samples);
    EXPECT_NE(synthesize(1, 45.0f).samples, loop.samples);
}

TEST(TypingLoop, EachCallStartsAtTheBeginningOfTheBurstItsIdHashesTo) {
    const TypingLoop& loop = typing_loop();
    const TypingSound a(true, "Ab3dE6gH"), b(true, "Ab3dE6gH");
    EXPECT_EQ(a.loop_pos(), b.loop_pos());
    std::set<std::size_t> starts;
    for (auto [s, e] : loop.bursts) starts.insert(s);
    std::set<std::size_t> seen;
    for (const char* id : {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8"}) {
        const TypingSound t(true, id);
        EXPECT_TRUE(starts.contains(t.loop_pos()));
        seen.insert(t.loop_pos());
    }
    EXPECT_GT(seen.size(), 4u);
}

// One session's pacing, one step every 20 ms.
struct Steps {
    TypingSound sound{true, "Xy7k2Lmn"};
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    TypingCtx ctx;
    Pump pump;
    Pump out;

    // Reply `turn` runs a document search for `steps` pacing steps.
    void tool_for(std::size_t turn, int steps) {
        ctx.turn = turn;
        step();
        sound.tool_started(turn, "cauta_in_documente", now);
        step(steps);
    }

    void step(int n = 1) {
        for (int i = 0; i < n; ++i) {
            now += milliseconds(20);
            sound.render(now, ctx, pump, out);
        }
    }
};

TEST(TypingSound, DisabledDoesNothing) {
    Steps s;
    s.sound = TypingSound(false, "x");
    s.ctx.turn = 1;
    s.sound.tool_started(1, "cauta_in_documente", s.now);
    s.pump.send = {1, 2, 3};
    s.step(50);
    EXPECT_TRUE(s.out.send.empty());
    EXPECT_TRUE(s.out.heard.empty());
    EXPECT_EQ(s.pump.send, (std::vector<std::int16_t>{1, 2, 3}));
}

TEST(TypingSound, StartsOnlyForALongToolOnceTheAgentIsQuiet) {
    Steps s;
    s.ctx.turn = 7;
    s.step();
    s.sound.tool_started(7, "inchide_apelul", s.now);  // the end of a call needs no typing
    s.step(50);
    EXPECT_FALSE(s.sound.playing());

    s.sound.tool_started(7, "cauta_in_documente", s.now);
    s.step(14);  // 280 ms: not long yet
    EXPECT_FALSE(s.sound.playing());
    s.step();  // 300 ms
    EXPECT_TRUE(s.sound.playing());
    // It runs 60 ms ahead of the caller and counts as heard in real time.
    EXPECT_EQ(s.out.send.size(), 960u);
    EXPECT_TRUE(s.out.heard.empty());
    s.step();
    EXPECT_EQ(s.out.send.size(), 320u);
    EXPECT_EQ(s.out.heard.size(), 320u);
    // Fade-in: the first 15 ms rise from silence.
    EXPECT_EQ(s.out.heard[0], 0);
}

TEST(TypingSound, WaitsForABegunSentenceAndForTheAgentToBeQuiet) {
    Steps s;
    s.ctx.turn = 2;
    s.step();
    s.sound.tool_started(2, "cauta_localitate", s.now);
    s.sound.sentence_begun();
    s.step(30);
    EXPECT_FALSE(s.sound.playing());  // the sentence has not been reported spoken
    s.sound.sentence_voiced();
    s.ctx.agent_audio_pending = true;
    s.step(5);
    EXPECT_FALSE(s.sound.playing());
    s.ctx.agent_audio_pending = false;
    s.step(12);  // 240 ms of quiet
    EXPECT_FALSE(s.sound.playing());
    s.step();  // 260 ms
    EXPECT_TRUE(s.sound.playing());
}

TEST(TypingSound, AgentSpeechFadesItOutWithoutPlayingAnySampleTwice) {
    Steps s;
    s.ctx.turn = 3;
    s.step();
    s.sound.tool_started(3, "cauta_in_documente", s.now);
    std::size_t sent = 0, heard = 0;
    auto loud_end = [&] {
        const auto& v = s.out.send;
        return v.size() >= 100 && std::any_of(v.end() - 100, v.end(), [](auto x) { return std::abs(x) > 1000; });
    };
    for (int i = 0; i < 1000 && (sent < 16000 || !loud_end()); ++i) {
        s.step();
        sent += s.out.send.size();
        heard += s.out.heard.size();
    }
    ASSERT_TRUE(s.sound.playing());
    ASSERT_TRUE(loud_end()) << "no key strike found";

    // The agent's reply begins in the middle of a key strike: its audio gets the typing's tail.
    s.ctx.agent_audio_pending = true;
    s.pump.send.assign(640, 1000);
    s.pump.heard.assign(320, 1000);
    s.step();
    EXPECT_FALSE(s.sound.playing());
    heard += s.out.heard.size();
    EXPECT_EQ(heard, sent);  // everything sent is heard, once
    EXPECT_TRUE(s.out.send.empty());
    EXPECT_TRUE(std::any_of(s.pump.send.begin(), s.pump.send.begin() + 100, [](auto x) { return x != 1000; }));
    // The tail lasts 80 ms (1,280 samples) in each part, then the agent's audio is untouched.
    std::vector<std::int16_t> rest;
    for (int i = 0; i < 4; ++i) {
        s.pump.send.assign(320, 1000);
        s.pump.heard.assign(320, 1000);
        s.step();
        rest.insert(rest.end(), s.pump.send.begin(), s.pump.send.end());
        EXPECT_FALSE(s.sound.playing());
    }
    EXPECT_TRUE(std::all_of(rest.begin() + 640, rest.end(), [](auto x) { return x == 1000; }));
}

TEST(TypingSound, TheCallerSpeakingStopsItAtOnceWithoutATail) {
    Steps s;
    s.tool_for(4, 30);
    ASSERT_TRUE(s.sound.playing());
    s.ctx.hold = true;
    s.step();
    EXPECT_FALSE(s.sound.playing());
    EXPECT_FALSE(s.out.heard.empty());  // what was already sent counts as heard
    s.pump.send.assign(320, 0);
    s.pump.heard.assign(320, 0);
    s.step();
    EXPECT_EQ(s.pump.send, std::vector<std::int16_t>(320, 0));
    EXPECT_EQ(s.pump.heard, std::vector<std::int16_t>(320, 0));
    s.step(50);
    EXPECT_FALSE(s.sound.playing());  // not while the caller holds the floor
}

TEST(TypingSound, AToolThatEndsQuicklyStopsGracefully) {
    Steps s;
    s.tool_for(5, 20);
    ASSERT_TRUE(s.sound.playing());
    // A new reply: the old turn's typing fades out over 80 ms and stops.
    s.ctx.turn = 6;
    s.step(10);
    EXPECT_FALSE(s.sound.playing());
}

}  // namespace
}  // namespace vortell::engine::audio
