// The speech model run for many calls in one batch, and only where its answer can matter: its
// results against the model run per call and per frame, on the phrases the project's tests speak.
#include "engine/audio/silero_batch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/log.h"
#include "engine/audio/audio_support.h"
#include "engine/audio/resources.h"

namespace vortell::engine::audio {
namespace {

constexpr std::size_t kFrame = Vad::kFrameLen;
constexpr std::size_t kSampleRate = 16000;

std::shared_ptr<const SileroModel> model_or_skip(std::string& why) {
    auto lib = SherpaLibrary::shared();
    if (!lib) {
        why = "the sherpa-onnx library cannot be loaded: " + lib.error();
        return nullptr;
    }
    const auto path = bundled_model();
    if (!path) {
        why = "silero_vad_v5.onnx is missing (scripts/bootstrap fetches it)";
        return nullptr;
    }
    auto model = SileroModel::shared(**lib, *path);
    if (!model) {
        why = model.error();
        return nullptr;
    }
    return *model;
}

#define REQUIRE_MODEL(var)                                      \
    std::string why;                                            \
    auto var = model_or_skip(why);                              \
    if (!var) {                                                 \
        GTEST_SKIP() << why;                                    \
    }                                                           \
    if (!test::have("espeak-ng") || !test::have("sox")) {       \
        GTEST_SKIP() << "espeak-ng and sox are needed";         \
    }                                                           \
    static_assert(true)

std::vector<std::int16_t> padded(std::vector<std::int16_t> speech, std::size_t before, std::size_t after) {
    std::vector<std::int16_t> out(before, 0);
    out.insert(out.end(), speech.begin(), speech.end());
    out.resize(out.size() + after, 0);
    return out;
}

// Speech over pink noise scaled by `noise_gain` (0.004 is about -58 dBFS), the speech scaled by
// `speech_gain` and said once after `lead_s` of noise, or (`pauses`) said again after a 400 ms
// pause (the utterance goes on; the model idles and warms up again) and once more after 1.2 s (a
// new utterance); 1.5 s of noise after the last.
std::vector<std::int16_t> scene(const std::vector<std::int16_t>& speech, double speech_gain, double noise_gain,
                                double lead_s, bool pauses = false) {
    std::vector<std::size_t> starts{static_cast<std::size_t>(lead_s * kSampleRate)};
    if (pauses) {
        starts.push_back(starts.back() + speech.size() + kSampleRate * 2 / 5);
        starts.push_back(starts.back() + speech.size() + kSampleRate * 6 / 5);
    }
    const std::size_t total = starts.back() + speech.size() + kSampleRate * 3 / 2;
    auto out = test::sox_noise("pinknoise", static_cast<double>(total) / kSampleRate + 0.1, noise_gain);
    out.resize(total, 0);
    for (std::size_t at : starts) {
        for (std::size_t i = 0; i < speech.size(); ++i) {
            const double v = out[at + i] + speech[i] * speech_gain;
            out[at + i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
        }
    }
    return out;
}

// A call's caller feed: the transport pushes into it, the batch's lane hears it, the session
// takes it out (`take`) and hands it to the detector with where it lies in the feed.
std::shared_ptr<SampleRing> feed() { return std::make_shared<SampleRing>(16384); }

// Takes everything the feed holds into `vad`, as a session does.
void take(SampleRing& ring, Vad& vad, std::vector<VadEvent>& events) {
    std::uint64_t at = ring.consumed();
    ring.read(ring.size(), [&](std::span<const std::int16_t> piece) {
        vad.accept(piece, events, 0, 0, at);
        at += piece.size();
    });
}

// A frame reaches the feed, or (the feed is full: the lane has stopped) the detector straight
// away, as a spilled frame does.
void arrive(SampleRing& ring, Vad& vad, std::span<const std::int16_t> frame, std::vector<VadEvent>& events) {
    if (!ring.try_push(frame)) vad.accept(frame, events);
}

// ---- batched against per call ------------------------------------------------------------------

// Windows judged in one batch come out as the same windows judged alone: streams of three calls
// (one joins late, one leaves early, so the batch changes size) against a per-call model each.
TEST(SileroBatch, BatchedWindowsAreJudgedAsEachCallsOwn) {
    REQUIRE_MODEL(model);
    const auto& phrases = test::test_phrases();
    std::vector<std::vector<std::int16_t>> audio;
    for (std::size_t i = 0; i < 3; ++i) {
        audio.push_back(padded(test::speak(phrases[i].voice, phrases[i].text), 8000 + 3200 * i, 8000));
        ASSERT_GT(audio.back().size(), 3 * kSampleRate);
    }
    auto batch = std::make_shared<SileroBatch>(model);
    struct Call {
        std::shared_ptr<SampleRing> ring;
        std::unique_ptr<SileroStream> stream;
        Silero alone;
        std::size_t start_frame, end_frame, at = 0;
        std::uint64_t judged = 0, compared = 0;
    };
    std::vector<Call> calls;
    for (std::size_t i = 0; i < 3; ++i) {
        auto alone = Silero::over(model, 0.55f);
        ASSERT_TRUE(alone) << alone.error();
        const std::size_t frames = audio[i].size() / kFrame;
        auto ring = feed();
        auto stream = batch->stream(ring, 0.55f, -100.0f, false);
        calls.push_back(Call{std::move(ring), std::move(stream), std::move(*alone), i == 1 ? 40u : 0u,
                             i == 2 ? frames / 2 : frames});
    }
    for (std::size_t tick = 0; tick < 400; ++tick) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Call& c = calls[i];
            if (!c.stream || tick < c.start_frame) continue;
            if (c.at >= c.end_frame) {
                c.stream.reset();  // the call ends; the batch goes on without it
                continue;
            }
            const auto frame = std::span(audio[i]).subspan(c.at * kFrame, kFrame);
            ++c.at;
            c.alone.push(frame);
            ASSERT_TRUE(c.ring->try_push(frame));
            c.ring->discard();  // the session's side is not part of this
        }
        batch->run_pass();
        // Each stream's windows so far are judged, as the lone model judged them.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Call& c = calls[i];
            if (!c.stream) continue;
            ASSERT_EQ(c.stream->heard(), c.at * kFrame) << "call " << i;
            ASSERT_EQ(c.stream->judged(), c.alone.windows()) << "call " << i;
            if (c.stream->judged() == c.judged) continue;
            c.judged = c.stream->judged();
            EXPECT_FLOAT_EQ(c.stream->probability(), c.alone.probability()) << "call " << i << " window " << c.judged;
            ++c.compared;
        }
    }
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_GT(calls[i].compared, 50u) << "call " << i;
    EXPECT_EQ(batch->streams(), 0u);
    const auto st = batch->stats();
    EXPECT_GT(st.windows, st.runs);  // several calls' windows per run
    EXPECT_EQ(st.failures, 0u);
}

// ---- gated and batched against every frame ------------------------------------------------------

struct Event {
    int frame;  // 1-based index of the frame that produced it
    VadEvent::Kind kind;
};

std::string describe(const std::vector<Event>& events) {
    std::ostringstream out;
    for (const auto& e : events) {
        out << (e.kind == VadEvent::Kind::started ? "S" : e.kind == VadEvent::Kind::confirmed ? "C" : "E") << "@"
            << e.frame << " ";
    }
    return out.str();
}

// A detector fed as a session feeds it: every 20 ms the caller's frame reaches the feed, the
// engine's batch runs (the frame clock's pass: the lane hears the frame and judges its windows),
// then the session takes what came and the detector judges it.
std::vector<Event> detect(Vad& vad, SileroBatch* batch, SampleRing* ring, const std::vector<std::int16_t>& samples,
                          bool agent_audible) {
    std::vector<Event> out;
    int judged = 0;
    std::vector<VadEvent> events;
    auto judge = [&] {
        for (;;) {
            vad.agent_audible = agent_audible;
            events.clear();
            if (!vad.next(events)) return;
            ++judged;
            for (const auto& e : events) out.push_back({judged, e.kind});
        }
    };
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
        const auto frame = std::span(samples).subspan(at, kFrame);
        events.clear();
        if (ring) {
            arrive(*ring, vad, frame, events);
            if (batch) batch->run_pass();
            take(*ring, vad, events);
        } else {
            vad.accept(frame, events);
        }
        EXPECT_TRUE(events.empty());
        judge();
    }
    EXPECT_EQ(vad.waiting(), 0u);
    return out;
}

// Many detectors fed at once, one frame each per 20 ms, all with their models in `batch`: as
// `detect`, with one pass of the batch per frame for all of them.
struct SweepScene {
    std::vector<std::int16_t> samples;  // all of one length
    bool agent_audible = false;
    std::shared_ptr<SampleRing> ring = feed();
    Vad vad;
    SileroStream* stream = nullptr;
    std::vector<Event> events;
    int judged = 0;
};

void detect_together(std::vector<std::unique_ptr<SweepScene>>& scenes, SileroBatch& batch) {
    std::vector<VadEvent> events;
    auto judge = [&](SweepScene& sc) {
        for (;;) {
            sc.vad.agent_audible = sc.agent_audible;
            events.clear();
            if (!sc.vad.next(events)) return;
            ++sc.judged;
            for (const auto& e : events) sc.events.push_back({sc.judged, e.kind});
        }
    };
    const std::size_t n = scenes.front()->samples.size();
    for (std::size_t at = 0; at + kFrame <= n; at += kFrame) {
        for (auto& sc : scenes) EXPECT_TRUE(sc->ring->try_push(std::span(sc->samples).subspan(at, kFrame)));
        batch.run_pass();
        for (auto& sc : scenes) {
            events.clear();
            take(*sc->ring, sc->vad, events);
            EXPECT_TRUE(events.empty());
            judge(*sc);
        }
    }
    for (auto& sc : scenes) EXPECT_EQ(sc->vad.waiting(), 0u);
}

// A sweep of scenes: every phrase the project's tests speak, at five speech levels (-30 to -50
// dBFS), over five lines (a quiet one, pink noise from -58 to -42 dBFS: below the model's gate,
// flickering around it, and always above it), with and without the agent audible (the
// detector's echo guard), in three shapes: the phrase once; three times with a pause inside the
// utterance and one between utterances (the model idles and warms up again); and broken into
// half-second pieces with quarter-second gaps (the gate and the model's decision flicker
// mid-utterance). In every scene the detector's Started, Confirmed and Ended with the model run
// only where it can matter, in the engine's batch, are those of a model that judged every frame
// at once, each within two frames (40 ms).
TEST(SileroBatch, GatedBatchedDetectionStaysWithinTwoFramesOfPerFrameInferenceAcrossTheSweep) {
    REQUIRE_MODEL(model);
    const double speech_db[] = {-30, -35, -40, -45, -50};
    const double noise_db[] = {-80, -58, -52, -47, -42};
    enum class Shape { once, pauses, broken };
    const std::pair<Shape, const char*> shapes[] = {
        {Shape::once, "once"}, {Shape::pauses, "pauses"}, {Shape::broken, "broken"}};
    // One minute of pink noise, scaled per line (a different stretch for each scene).
    auto noise = test::sox_noise("pinknoise", 60.0, 0.1);
    ASSERT_GT(noise.size(), 50 * kSampleRate);
    const double noise_rms = std::pow(10.0, test::rms_db(noise) / 20.0) * 32768.0;
    auto batch = std::make_shared<SileroBatch>(model);
    auto reference = std::make_shared<SileroBatch>(model);
    std::vector<bool> quiet_line;
    std::uint64_t scenes = 0, compared = 0, gated_runs = 0, all_windows = 0, off_by_one = 0, off_by_two = 0;
    std::size_t noise_at = 0;
    // Two of the detectors' phrases (VORTELL_TEST_SWEEP=all: every phrase, 1,350 scenes; a
    // number: that many phrases).
    const char* which = std::getenv("VORTELL_TEST_SWEEP");
    const std::size_t phrases = which == nullptr                ? 2
                                : std::string_view(which) == "all" ? test::test_phrases().size()
                                                                  : static_cast<std::size_t>(std::atoi(which));
    for (std::size_t pi = 0; pi < std::min(phrases, test::test_phrases().size()); ++pi) {
        const auto& phrase = test::test_phrases()[pi];
        const auto speech = test::speak(phrase.voice, phrase.text, phrase.words_per_minute);
        ASSERT_GT(speech.size(), kSampleRate / 2) << phrase.text;
        const double speech_rms = std::pow(10.0, test::rms_db(speech) / 20.0) * 32768.0;
        for (const auto& [shape, shape_name] : shapes) {
            // Where the speech goes, and the samples of the scene.
            std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> parts;  // at, [from, to)
            std::size_t at = 3 * kSampleRate / 2;
            auto put = [&](std::size_t from, std::size_t to, std::size_t gap) {
                parts.push_back({at, {from, to}});
                at += (to - from) + gap;
            };
            if (shape == Shape::once) {
                put(0, speech.size(), 0);
            } else if (shape == Shape::pauses) {
                put(0, speech.size(), kSampleRate * 2 / 5);
                put(0, speech.size(), kSampleRate * 6 / 5);
                put(0, speech.size(), 0);
            } else {
                for (std::size_t from = 0; from < speech.size(); from += kSampleRate / 2)
                    put(from, std::min(speech.size(), from + kSampleRate / 2), kSampleRate / 4);
            }
            const std::size_t total = at + kSampleRate * 3 / 2;
            // Every level, line and agent of this shape at once: the reference detectors with a
            // model that judges every window, and the gated ones.
            std::vector<std::unique_ptr<SweepScene>> every_frame, gated;
            std::vector<std::string> names;
            for (double sdb : speech_db) {
                for (double ndb : noise_db) {
                    if (noise_at + total > noise.size()) noise_at = 0;
                    const double ng = std::pow(10.0, ndb / 20.0) * 32768.0 / noise_rms;
                    const double sg = std::pow(10.0, sdb / 20.0) * 32768.0 / speech_rms;
                    std::vector<std::int16_t> samples(total);
                    for (std::size_t i = 0; i < total; ++i) samples[i] = static_cast<std::int16_t>(noise[noise_at + i] * ng);
                    noise_at += total / 3;
                    for (const auto& [where, range] : parts) {
                        for (std::size_t i = range.first; i < range.second; ++i) {
                            const double v = samples[where + i - range.first] + speech[i] * sg;
                            samples[where + i - range.first] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
                        }
                    }
                    for (bool agent : {false, true}) {
                        for (bool gate : {false, true}) {
                            auto sc = std::make_unique<SweepScene>();
                            sc->samples = samples;
                            sc->agent_audible = agent;
                            auto stream = (gate ? batch : reference)
                                              ->stream(sc->ring, sc->vad.silero_threshold,
                                                       sc->vad.min_db - Vad::kModelGateDb, gate);
                            sc->stream = stream.get();
                            sc->vad.with_model(std::move(stream));
                            (gate ? gated : every_frame).push_back(std::move(sc));
                        }
                        names.push_back(fmt::format("\"{}\" {}, speech {} dBFS, noise {} dBFS{}", phrase.text, shape_name,
                                                    sdb, ndb, agent ? ", agent audible" : ""));
                        quiet_line.push_back(ndb < -60);
                    }
                }
            }
            detect_together(every_frame, *reference);
            detect_together(gated, *batch);
            for (std::size_t k = 0; k < gated.size(); ++k) {
                const auto& want = every_frame[k]->events;
                const auto& got = gated[k]->events;
                const std::string where =
                    names[k] + "\n  every frame: " + describe(want) + "\n  gated:       " + describe(got);
                ++scenes;
                EXPECT_EQ(got.size(), want.size()) << where;
                if (got.size() == want.size()) {
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        EXPECT_EQ(got[i].kind, want[i].kind) << where;
                        const int off = std::abs(got[i].frame - want[i].frame);
                        EXPECT_LE(off, 2) << where;
                        off_by_one += off == 1 ? 1 : 0;
                        off_by_two += off == 2 ? 1 : 0;
                    }
                    compared += got.size();
                }
                if (quiet_line[k]) {
                    gated_runs += gated[k]->stream->runs();
                    all_windows += total / SileroModel::kWindow;
                }
            }
            quiet_line.clear();
            // Speech well above the thresholds was heard at all.
            EXPECT_FALSE(every_frame.front()->events.empty()) << names.front();
        }
    }
    std::printf("sweep: %llu scenes, %llu events, %llu one frame off, %llu two frames off; the model ran on %llu of "
                "%llu windows of the quiet line\n",
                static_cast<unsigned long long>(scenes), static_cast<unsigned long long>(compared),
                static_cast<unsigned long long>(off_by_one), static_cast<unsigned long long>(off_by_two),
                static_cast<unsigned long long>(gated_runs), static_cast<unsigned long long>(all_windows));
    EXPECT_GT(compared, 300u);
    // On the quiet line the model skipped windows even in these short scenes (a new stream runs
    // its first second whatever the line, and a second after each voice).
    EXPECT_LT(gated_runs, all_windows);
}

// On a quiet line the model runs only around the speech: after the stream's first second the
// windows before the voice are skipped, a warm-up runs the skipped ones again when the voice
// starts, and the model stops a second after the voice does.
TEST(SileroBatch, TheModelRunsOnlyAroundTheVoice) {
    REQUIRE_MODEL(model);
    const auto speech = test::speak("ro", "Aș dori să vorbesc cu un coleg despre factura mea");
    const auto samples = scene(speech, 1.0, 0.004, 4.0);
    auto batch = std::make_shared<SileroBatch>(model);
    Vad vad;
    auto ring = feed();
    auto owned = batch->stream(ring, vad.silero_threshold, vad.min_db - Vad::kModelGateDb);
    SileroStream* s = owned.get();
    vad.with_model(std::move(owned));
    const auto events = detect(vad, batch.get(), ring.get(), samples, false);
    ASSERT_FALSE(events.empty());
    const std::uint64_t windows = samples.size() / SileroModel::kWindow;
    const std::uint64_t speech_windows = speech.size() / SileroModel::kWindow;
    // Of the 4 s before the phrase the last 3 (less the warm-up) are skipped.
    EXPECT_GE(s->skipped(), (3 * kSampleRate) / SileroModel::kWindow);
    EXPECT_LT(s->skipped(), windows - speech_windows / 2);
    // The first second, the phrase itself, its warm-ups and the second after the voice.
    const std::uint64_t after = SileroBatch::kQuietFrames * Vad::kFrameLen / SileroModel::kWindow;
    EXPECT_GE(s->runs(), speech_windows / 2);
    EXPECT_LE(s->runs(), SileroBatch::kSettleWindows + speech_windows + SileroBatch::kWarmupWindows + after + 10);
    EXPECT_FALSE(s->active());
}

// A batch that stops running costs the calls only their model: their detectors go on, on the
// level alone (the frames that waited too long, then those the full feed turned away), and once
// the batch runs again the model is back.
TEST(SileroBatch, AStalledBatchCostsOnlyTheModel) {
    REQUIRE_MODEL(model);
    const auto speech = test::speak("en", "I would like to know when the office opens tomorrow");
    const auto one = scene(speech, 1.0, 0.004, 1.0);
    std::vector<std::int16_t> samples = one;
    samples.insert(samples.end(), one.begin(), one.end());
    auto batch = std::make_shared<SileroBatch>(model);
    Vad vad;
    auto ring = feed();
    auto owned = batch->stream(ring, vad.silero_threshold, vad.min_db - Vad::kModelGateDb);
    SileroStream* s = owned.get();
    vad.with_model(std::move(owned));
    std::vector<VadEvent> events;
    int started = 0, judged = 0;
    const std::size_t half = one.size() / kFrame;
    for (std::size_t f = 0; f < samples.size() / kFrame; ++f) {
        arrive(*ring, vad, std::span(samples).subspan(f * kFrame, kFrame), events);
        if (f >= half) batch->run_pass();  // stalled during the first phrase
        take(*ring, vad, events);
        while (vad.next(events)) ++judged;
        for (const auto& e : events) started += e.kind == VadEvent::Kind::started ? 1 : 0;
        events.clear();
        EXPECT_LE(vad.waiting(), Vad::kMaxWaiting);
    }
    EXPECT_EQ(started, 2);  // the first on the level alone, the second with the model
    EXPECT_GT(s->judged(), 0u);
    EXPECT_GT(judged, static_cast<int>(half));
    EXPECT_GT(vad.level_judged(), half / 2);
}

// In a stall every frame comes late: the warning is written once, then again only once per 10 s
// while the stall lasts (not once per stall, as when each late frame restarted the window), and a
// new stall right after a warning waits for the window too.
TEST(SileroBatch, TheStallWarningIsWrittenOncePerTenSecondsOfStall) {
    log::TestCapture captured("engine.audio");
    auto batch = std::make_shared<SileroBatch>(nullptr);  // no pass runs: only its warnings
    const auto t0 = std::chrono::steady_clock::now();
    auto stall = [&](std::chrono::milliseconds from, std::chrono::milliseconds to) {
        for (auto t = from; t < to; t += std::chrono::milliseconds(20)) batch->note_late_at(t0 + t);
    };
    auto warnings = [&] { return captured.count("modelul de vorbire nu răspunde la timp"); };
    stall(std::chrono::milliseconds(0), std::chrono::milliseconds(25'000));
    EXPECT_EQ(warnings(), 3u);  // at 0, 10 and 20 s
    stall(std::chrono::milliseconds(27'000), std::chrono::milliseconds(29'000));
    EXPECT_EQ(warnings(), 3u);  // a new stall within the window of the last warning
    stall(std::chrono::milliseconds(31'000), std::chrono::milliseconds(31'100));
    EXPECT_EQ(warnings(), 4u);
}

}  // namespace
}  // namespace vortell::engine::audio
