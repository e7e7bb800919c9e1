// The voice-activity detector on made-up signals whose levels are known: frame by frame rules.
#include "engine/audio/vad.h"

#include <cmath>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "engine/audio/audio_support.h"

namespace vortell::engine::audio {
namespace {

using Kind = VadEvent::Kind;
constexpr std::size_t F = Vad::kFrameLen;

// A frame of white noise with the given RMS level [dBFS].
std::vector<std::int16_t> noise_frame(double db, std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, std::pow(10.0, db / 20.0) * 32768.0);
    std::vector<std::int16_t> f(F);
    for (auto& s : f) s = static_cast<std::int16_t>(std::clamp(n(rng), -32768.0, 32767.0));
    return f;
}

// Feeds frames one by one and records at which frame (1-based) each event appeared.
struct Driver {
    Vad vad;
    std::mt19937 rng{1};
    int frames = 0;
    std::vector<std::pair<int, VadEvent>> events;

    explicit Driver(VadOptions o = {}) : vad(o) {}

    void feed(double db, int count) {
        for (int i = 0; i < count; ++i) feed_frame(noise_frame(db, rng));
    }
    void feed_frame(const std::vector<std::int16_t>& f) {
        ++frames;
        for (auto& e : vad.push(f)) events.emplace_back(frames, std::move(e));
    }
    std::vector<std::pair<int, Kind>> kinds() const {
        std::vector<std::pair<int, Kind>> k;
        for (const auto& [at, e] : events) k.emplace_back(at, e.kind);
        return k;
    }
    void clear() { events.clear(); }
};

TEST(Vad, SettingsFollowTheSensitivity) {
    const Vad mid;
    EXPECT_EQ(mid.margin_db, 12.0f);
    EXPECT_EQ(mid.min_db, -45.0f);
    EXPECT_FLOAT_EQ(mid.silero_threshold, 0.55f);
    EXPECT_EQ(mid.start_ms, 200u);
    EXPECT_EQ(mid.confirm_ms, 250u);
    EXPECT_EQ(mid.end_silence_ms, 700u);
    const Vad eager({.sensitivity = 1.0f, .response_delay = true});
    EXPECT_EQ(eager.start_ms, 300u);
    EXPECT_EQ(eager.confirm_ms, 350u);
    EXPECT_EQ(eager.end_silence_ms, 1300u);
    EXPECT_EQ(vad_sensitivity(false, 0.9f), 0.5f);
    EXPECT_EQ(vad_sensitivity(true, 1.7f), 1.0f);
    EXPECT_EQ(vad_sensitivity(true, -1.0f), 0.0f);
}

TEST(Vad, WorksOnWholeFramesAndSilenceIsNeverVoiced) {
    Vad vad;
    std::vector<std::int16_t> silence(F - 1, 0);
    EXPECT_TRUE(vad.push(silence).empty());
    EXPECT_EQ(vad.last_db(), -100.0f);  // untouched: no frame yet
    vad.push(std::vector<std::int16_t>(1, 0));
    EXPECT_EQ(vad.last_db(), -100.0f);
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(vad.push(std::vector<std::int16_t>(F, 0)).empty());
    EXPECT_EQ(vad.voiced_total_ms(), 0u);
    // A frame's level is computed once it is complete, whatever the chunking.
    const auto tone = test::sine(500, 0.1, 16000, F);
    vad.push(std::span(tone).first(100));
    EXPECT_EQ(vad.last_db(), -100.0f);
    vad.push(std::span(tone).subspan(100));
    EXPECT_NEAR(vad.last_db(), 20 * std::log10(0.1 / std::sqrt(2.0)), 0.1);
}

TEST(Vad, SpeechStartsAtTheTenthVoicedFrameAndIsConfirmedAtTheThirteenth) {
    Driver d;
    d.feed(-60, 100);  // a steady floor
    ASSERT_TRUE(d.events.empty());
    EXPECT_NEAR(d.vad.floor_db(), -57, 1.5);
    d.feed(-40, 20);  // 20 dB above it
    ASSERT_GE(d.events.size(), 2u);
    EXPECT_EQ(d.kinds()[0], std::make_pair(110, Kind::started));
    EXPECT_EQ(d.kinds()[1], std::make_pair(113, Kind::confirmed));
    d.feed(-60, 40);
    ASSERT_EQ(d.events.size(), 3u);
    // 700 ms of silence (35 frames) end it; it carries the pre-roll, onset, speech and silence.
    EXPECT_EQ(d.events[2].first, 120 + 35);
    EXPECT_EQ(d.events[2].second.kind, Kind::ended);
    EXPECT_EQ(d.events[2].second.samples.size(), (25 + 20 + 35) * F);
    EXPECT_EQ(d.vad.trailing_silence_ms(), 700u);
    EXPECT_FALSE(d.vad.speaking());
}

TEST(Vad, ShortGapsStayInTheOnsetLongerOnesDropIt) {
    for (const auto& [gap, started_at] : {std::pair{3, 100 + 5 + 3 + 5}, std::pair{5, 100 + 5 + 5 + 10}}) {
        Driver d;
        d.feed(-60, 100);
        d.feed(-40, 5);
        d.feed(-60, gap);  // 60 ms keeps the onset, 100 ms drops it
        d.feed(-40, 12);
        ASSERT_FALSE(d.events.empty()) << "gap " << gap;
        EXPECT_EQ(d.kinds()[0], std::make_pair(started_at, Kind::started)) << "gap " << gap;
    }
}

TEST(Vad, PrerollIsAtMostHalfASecond) {
    Driver d;
    d.feed(-60, 200);
    d.feed(-40, 30);
    d.feed(-60, 40);
    ASSERT_EQ(d.events.back().second.kind, Kind::ended);
    // 500 ms of pre-roll + 30 voiced frames + 35 frames of silence.
    EXPECT_EQ(d.events.back().second.samples.size(), 8000 + (30 + 35) * F);
}

TEST(Vad, UtterancesEndAfterTheSilenceOrAtTheLengthLimit) {
    struct Case {
        VadOptions options;
        std::optional<Vad::ShortTurn> short_turn;
        int silence_frames;
    };
    const Case cases[] = {
        {{}, std::nullopt, 35},
        {{.response_delay = true}, std::nullopt, 65},
        {{}, Vad::ShortTurn{1000, 300}, 15},   // a short answer ends sooner
        {{}, Vad::ShortTurn{200, 300}, 35},    // ...but not one longer than the short turn
    };
    for (const Case& c : cases) {
        Driver d(c.options);
        d.vad.short_turn = c.short_turn;
        d.feed(-60, 100);
        d.feed(-40, 20);
        const int before = d.frames;
        d.feed(-60, 80);
        ASSERT_EQ(d.events.back().second.kind, Kind::ended);
        EXPECT_EQ(d.events.back().first - before, c.silence_frames);
    }

    Driver d;
    d.feed(-60, 100);
    std::mt19937 rng(3);
    // Speech without real pauses (one quiet frame in ten) for 31 s: cut at 30 s.
    for (int i = 0; i < 1550 && (d.events.empty() || d.events.back().second.kind != Kind::ended); ++i)
        d.feed_frame(noise_frame(i % 10 < 9 ? -35 : -60, rng));
    ASSERT_EQ(d.events.back().second.kind, Kind::ended);
    EXPECT_EQ(d.events.back().second.samples.size(), 30 * 16000u);
}

TEST(Vad, ASteadyHumDuringSpeechIsAbandonedAndRaisesTheFloor) {
    Driver d;
    d.feed(-60, 100);
    d.feed(-30, 400);  // 8 s of a loud steady sound
    ASSERT_EQ(d.kinds().size(), 3u);
    EXPECT_EQ(d.kinds()[0].second, Kind::started);
    EXPECT_EQ(d.kinds()[1].second, Kind::confirmed);
    EXPECT_EQ(d.kinds()[2].second, Kind::ended);
    EXPECT_TRUE(d.events[2].second.samples.empty());
    EXPECT_EQ(d.events[2].first, 110 + 150);  // 3 s after the start
    EXPECT_GT(d.vad.floor_db(), -40.0f);
    EXPECT_FALSE(d.vad.speaking());
}

// A scripted model: speech exactly on the frames listed.
struct ScriptedModel final : SpeechModel {
    std::deque<bool> answers;
    SpeechAnswer push(std::span<const std::int16_t>, bool, std::uint64_t) override {
        if (answers.empty()) return SpeechAnswer::now(false);
        const bool a = answers.front();
        answers.pop_front();
        return SpeechAnswer::now(a);
    }
    SpeechAnswer answer(std::uint64_t) override { return SpeechAnswer::now(false); }
};

TEST(Vad, TheModelGatesTheEnergyDecision) {
    auto run = [](bool agent_audible, double level, bool model_says) {
        Driver d;
        auto m = std::make_unique<ScriptedModel>();
        m->answers.assign(100, false);
        m->answers.insert(m->answers.end(), 30, model_says);
        d.vad.with_model(std::move(m));
        EXPECT_TRUE(d.vad.has_model());
        d.vad.agent_audible = agent_audible;
        d.feed(-60, 100);
        d.feed(level, 30);
        return d.events.size();
    };
    EXPECT_GT(run(false, -40, true), 0u);   // speech by both
    EXPECT_EQ(run(false, -20, false), 0u);  // loud, but the model hears no speech
    EXPECT_EQ(run(true, -20, false), 0u);   // a loud echo of the agent the model rejects
    EXPECT_GT(run(true, -20, true), 0u);    // the caller speaking over the agent
    EXPECT_EQ(run(true, -48, true), 0u);    // too quiet to be more than the agent's echo

    Vad narrow({.sample_rate_hz = 8000});
    narrow.with_model(std::make_unique<ScriptedModel>());
    EXPECT_FALSE(narrow.has_model());
}

// A model that answers later, as the engine's batch does: every frame it is shown is speech when
// `speech`, and its answers are known once `release` says so.
struct LateModel final : SpeechModel {
    bool speech = true;
    std::uint64_t shown = 0, released = 0;
    std::vector<bool> needed;
    SpeechAnswer push(std::span<const std::int16_t>, bool need, std::uint64_t) override {
        needed.push_back(need);
        return SpeechAnswer::later(shown++);
    }
    SpeechAnswer answer(std::uint64_t ticket) override {
        if (ticket >= released) return SpeechAnswer::later(ticket);
        return SpeechAnswer::now(speech);
    }
    void late() override { ++lates; }
    void release() { released = shown; }
    int lates = 0;
};

// Frames whose answers come a tick late are judged once they come, in order, with the decisions
// of a model that answered at once: the same events at the same frames, one tick later.
TEST(Vad, FramesWaitForALateModelAndAreJudgedAsIfItHadAnsweredAtOnce) {
    std::mt19937 rng(7);
    std::vector<std::vector<std::int16_t>> frames;
    for (int i = 0; i < 60; ++i) frames.push_back(noise_frame(-70, rng));
    for (int i = 0; i < 40; ++i) frames.push_back(noise_frame(-30, rng));
    for (int i = 0; i < 60; ++i) frames.push_back(noise_frame(-70, rng));

    auto run = [&](bool late) {
        Vad vad;
        auto owned = std::make_unique<LateModel>();
        LateModel* model = owned.get();
        vad.with_model(std::move(owned));
        std::vector<std::pair<int, Kind>> got;
        int judged = 0;
        std::vector<VadEvent> events;
        auto judge = [&] {
            for (;;) {
                events.clear();
                if (!vad.next(events)) return;
                ++judged;
                for (const auto& e : events) got.emplace_back(judged, e.kind);
            }
        };
        for (const auto& f : frames) {
            if (late) model->release();  // the batch ran between two ticks
            judge();
            events.clear();
            vad.accept(f, events);
            EXPECT_TRUE(events.empty());
            if (!late) model->release();
            judge();
            if (late) {
                EXPECT_EQ(vad.waiting(), 1u);
            }
        }
        model->release();
        judge();
        EXPECT_EQ(judged, static_cast<int>(frames.size()));
        // Only frames loud enough to be voiced are asked about as needed.
        EXPECT_FALSE(model->needed[10]);
        EXPECT_TRUE(model->needed[70]);
        return got;
    };
    const auto at_once = run(false);
    ASSERT_EQ(at_once.size(), 3u);
    EXPECT_EQ(at_once, run(true));
}

// A model that stops answering holds at most a queue's worth of frames: from then on the oldest
// frame is judged on its level, so the call's speech still starts and ends.
TEST(Vad, AModelThatStopsAnsweringFallsBackToTheLevel) {
    Driver d;
    auto model = std::make_unique<LateModel>();
    d.vad.with_model(std::move(model));
    d.feed(-70, 40);
    EXPECT_EQ(d.vad.waiting(), Vad::kMaxWaiting);
    d.feed(-30, 40);
    d.feed(-70, 80);
    EXPECT_EQ(d.vad.waiting(), Vad::kMaxWaiting);
    // Counted apart from the frames that only waited too long (there were none).
    EXPECT_EQ(d.vad.ring_full(), 160 - Vad::kMaxWaiting);
    EXPECT_EQ(d.vad.level_judged(), d.vad.ring_full());
    const auto k = d.kinds();
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].second, Kind::started);
    EXPECT_EQ(k[2].second, Kind::ended);
    EXPECT_FALSE(d.events[2].second.samples.empty());
}

// A model that does not answer in time leaves the frames that waited for it to the energy
// detector proper: the floor, the margin and the steady-sound abandon, exactly as without a
// model. Frames arrive every 20 ms and are judged once they have waited `kModelWaitUs`; the same
// line is fed to a detector with no model at all, and both must decide alike: nothing on steady
// noise between -45 and -35 dBFS (however long), and each sentence of speech over it started and
// ended.
TEST(Vad, FramesTheModelCannotAnswerInTimeAreJudgedByTheEnergyDetector) {
    struct Line {
        const char* name;
        double noise_db;
        bool speech;
    };
    const Line lines[] = {{"noise at -45 dBFS", -45, false},
                          {"noise at -35 dBFS", -35, false},
                          {"sentences over -45 dBFS", -45, true},
                          {"sentences over -35 dBFS", -35, true}};
    for (const Line& line : lines) {
        SCOPED_TRACE(line.name);
        // 30 s: with speech, five 1.2 s sentences 20 dB over the noise, 2 s apart.
        std::mt19937 rng(3);
        std::vector<std::vector<std::int16_t>> frames;
        for (int i = 0; i < 1500; ++i) {
            const bool voice = line.speech && i >= 100 && (i - 100) % 160 < 60 && i < 100 + 5 * 160;
            frames.push_back(noise_frame(voice ? line.noise_db + 20 : line.noise_db, rng));
        }
        auto events_of = [&](Vad& vad, LateModel* stalled) {
            std::vector<std::pair<int, Kind>> got;
            std::vector<VadEvent> events;
            std::int64_t now_us = 1'000'000;
            int judged = 0;
            auto judge = [&] {
                for (;;) {
                    events.clear();
                    if (!vad.next(events, now_us)) return;
                    ++judged;
                    for (const auto& e : events) got.emplace_back(judged, e.kind);
                }
            };
            for (const auto& f : frames) {
                events.clear();
                vad.accept(f, events, now_us, now_us);
                for (const auto& e : events) got.emplace_back(judged, e.kind);
                judge();
                now_us += 20000;
            }
            now_us += Vad::kModelWaitUs;
            judge();
            EXPECT_EQ(vad.waiting(), 0u);
            if (stalled) {
                EXPECT_GT(stalled->lates, 0);
                EXPECT_EQ(vad.level_judged(), frames.size());
                EXPECT_EQ(vad.ring_full(), 0u) << "each frame waited its time: the queue never filled";
            }
            return got;
        };
        Vad energy, stalled;
        auto owned = std::make_unique<LateModel>();
        LateModel* model = owned.get();
        stalled.with_model(std::move(owned));
        const auto want = events_of(energy, nullptr);
        const auto got = events_of(stalled, model);
        // The same decisions, two frames later (each frame waited 40 ms).
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].second, want[i].second);
            EXPECT_LE(std::abs(got[i].first - want[i].first), 2);
        }
        if (!line.speech) {
            EXPECT_TRUE(want.empty());
        } else {
            int ended = 0;
            for (const auto& [at, kind] : want) ended += kind == Kind::ended ? 1 : 0;
            EXPECT_EQ(ended, 5);
        }
    }
}

}  // namespace
}  // namespace vortell::engine::audio
