// Agent audio queued, sent and heard: pacing, questions for the barge-in pause, the resume point.
#include <gtest/gtest.h>

#include "engine/speech/playout.h"
#include "engine/session_support.h"

namespace vortell::engine::test {
namespace {

using Clock = runtime::Clock;

// Time is passed to pump() as a value, so the test moves it by hand and never sleeps. The figures
// follow from 16 samples per millisecond: 240 ms is 3840 samples and 160 ms is 2560.
TEST(Playout, PacesInBurstsNeverMoreThan240msAhead) {
    Playout p(true);
    p.begin(SpeechKind::reply, "Bună ziua.");
    p.append(tone(16000));
    audio::Pump out;
    Clock::time_point t{std::chrono::hours(1)};
    p.pump(t, out);
    EXPECT_EQ(out.send.size(), 3840u);
    EXPECT_TRUE(out.heard.empty());
    std::size_t sent = out.send.size();
    // 60 ms later 960 samples were heard: 2880 in flight, nothing more is sent.
    t += std::chrono::milliseconds(60);
    // The same Pump is reused throughout. Each call replaces its contents, which is why send is
    // empty here although the first call filled it with 3840 samples.
    p.pump(t, out);
    EXPECT_EQ(out.heard.size(), 960u);
    EXPECT_TRUE(out.send.empty());
    // Once less than 160 ms is in flight the transport is topped up to 240 ms ahead.
    t += std::chrono::milliseconds(40);
    p.pump(t, out);
    // After 100 ms 1600 samples were heard, leaving 2240 of the first 3840 in flight. That is
    // below 2560, so 1600 more go out and the lead is 3840 again.
    EXPECT_EQ(p.sent() - p.heard(), 3840u);
    sent += out.send.size();
    // These 2 s outlast the 1 s of audio, so the loop also covers the tail, where less than a full
    // burst is left.
    for (int i = 0; i < 100; ++i) {
        t += std::chrono::milliseconds(20);
        p.pump(t, out);
        sent += out.send.size();
        EXPECT_LE(p.sent() - p.heard(), kAheadMax);
    }
    // The exact total shows that topping up neither skips nor repeats samples.
    EXPECT_EQ(sent, 16000u);
    EXPECT_TRUE(p.drained());

    Playout chat(false);
    chat.append(tone(16000));
    chat.pump(t, out);
    EXPECT_EQ(out.send.size(), 16000u) << "a text chat gets everything at once";
}

TEST(Playout, PausedSendsNothingAndResendsWhatWasInFlight) {
    Playout p;
    p.append(tone(16000));
    audio::Pump out;
    Clock::time_point t{std::chrono::hours(1)};
    p.pump(t, out);
    t += std::chrono::milliseconds(100);
    p.pump(t, out);
    p.pause();
    // Pausing brings the sent position back to the heard one: whatever was in flight counts as
    // unsent and will go out again later. Time passing during the pause must not count as hearing
    // either.
    EXPECT_EQ(p.sent(), p.heard());
    t += std::chrono::milliseconds(100);
    p.pump(t, out);
    EXPECT_TRUE(out.send.empty() && out.heard.empty());
}

TEST(Playout, AFillerOpenedBeforeAnyAudioIsReplacedByTheReply) {
    Playout p;
    p.begin(SpeechKind::filler, "Un moment…");
    p.begin(SpeechKind::reply, "Sigur.");
    // An ASSERT, because the next lines index the first segment. The filler had no samples yet, so
    // the reply takes its place instead of following it.
    ASSERT_EQ(p.segments().size(), 1u);
    EXPECT_EQ(p.segments()[0].kind, SpeechKind::reply);
    EXPECT_EQ(p.segments()[0].text, "Sigur.");
}

TEST(Playout, QuestionJustAsked) {
    struct Case {
        const char* name;
        std::vector<std::tuple<SpeechKind, const char*, std::size_t>> segments;  // kind, text, samples
        std::size_t heard;
        bool expected;
    };
    // The heard count runs across all segments, so 8000 + 16000 means the whole question plus 1 s
    // of what follows. Half a question isn't enough, 60% is, and a filler after it doesn't make
    // the question old.
    const std::vector<Case> cases = {
        {"no segments", {}, 0, false},
        {"60% of a question heard", {{SpeechKind::reply, "Ce vă trebuie? ", 10000}}, 6000, true},
        {"half of a question heard", {{SpeechKind::reply, "Ce vă trebuie?", 10000}}, 5000, false},
        {"a filler after a question", {{SpeechKind::reply, "Ce oraș?", 8000}, {SpeechKind::filler, "Un moment…", 32000}},
         8000 + 16000, true},
        {"1.5 s into the next sentence", {{SpeechKind::reply, "Ce oraș?", 8000}, {SpeechKind::reply, "Bine.", 32000}},
         8000 + 24000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unpaced, so a single pump sends everything, and resume_at() can then put the heard
        // position anywhere in the audio.
        Playout p(false);
        for (const auto& [kind, text, n] : c.segments) {
            p.begin(kind, text);
            p.append(tone(n));
        }
        audio::Pump out;
        Clock::time_point t{std::chrono::hours(1)};
        p.pump(t, out);
        p.resume_at(c.heard);
        EXPECT_EQ(p.question_just_asked(), c.expected);
    }
}

TEST(Playout, ResumePoint) {
    // A sentence of 4 s whose 10 ms block at 2.5 s is silent.
    Playout p;
    p.begin(SpeechKind::reply, "Prima propoziție.");
    p.append(tone(8000));
    p.begin(SpeechKind::reply, "A doua propoziție, mai lungă.");
    // Samples 40000 to 40159 of this sentence are zeroed: 160 samples, or 10 ms, starting 2.5 s
    // in.
    std::vector<std::int16_t> second = tone(64000);
    std::fill(second.begin() + 40000, second.begin() + 40160, 0);
    p.append(second);
    EXPECT_EQ(resume_point(p, 8000 + 16000), 8000u) << "1 s in: the sentence restarts";
    // Positions count from the start of all the audio, and the second sentence starts at 8000. At
    // 48000 samples into it, the last 0.6 s reaches back to 38400, so the quiet block at 40000
    // lies inside and becomes the resume point.
    EXPECT_EQ(resume_point(p, 8000 + 48000), 8000u + 40000u) << "3 s in: the quiet block of the last 0.6 s";
    // A quarter of a second into the first sentence, playback goes back to its start.
    EXPECT_EQ(resume_point(p, 4000), 0u);
}

}  // namespace
}  // namespace vortell::engine::test
