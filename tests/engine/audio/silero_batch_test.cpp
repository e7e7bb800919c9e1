// The speech model run for many calls in one batch: its results against the model run per call
// and per frame, on the phrases the project's tests speak.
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
    auto model = SileroModel::shared(*lib, *path);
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
        auto stream = batch->stream(ring, 0.55f);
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

// ---- batched detection against the model run per call ------------------------------------------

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

// Many detectors fed at once, one frame each per 20 ms, as sessions feed them. With `batch`: every
// 20 ms the caller's frame reaches the feed, the engine's batch runs (the frame clock's pass: the
// lane hears the frame and judges its windows), then the session takes what came and the detector
// judges it. Without: each detector judges its frames with a model of its own, window by window.
struct SweepScene {
    std::vector<std::int16_t> samples;  // all of one length
    bool agent_audible = false;
    std::shared_ptr<SampleRing> ring = feed();
    Vad vad;
    SileroStream* stream = nullptr;
    std::vector<Event> events;
    int judged = 0;
};

void detect_together(std::vector<std::unique_ptr<SweepScene>>& scenes, SileroBatch* batch) {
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
        if (batch) {
            for (auto& sc : scenes) EXPECT_TRUE(sc->ring->try_push(std::span(sc->samples).subspan(at, kFrame)));
            batch->run_pass();
        }
        for (auto& sc : scenes) {
            events.clear();
            if (batch)
                take(*sc->ring, sc->vad, events);
            else
                sc->vad.accept(std::span(sc->samples).subspan(at, kFrame), events);
            EXPECT_TRUE(events.empty());
            judge(*sc);
        }
    }
    for (auto& sc : scenes) EXPECT_EQ(sc->vad.waiting(), 0u);
}

// A sweep of scenes: every phrase the project's tests speak, at five speech levels (-30 to -50
// dBFS), over five lines (a quiet one, and noise from -58 to -42 dBFS, pink, white or brown by
// turns: below the detector's floor, flickering around it, and always above it), with and without
// the agent audible (the detector's echo guard), in five shapes: the phrase once; three times
// with a pause inside the utterance and one between utterances; broken into half-second pieces
// with quarter-second gaps (the model's decision flickers mid-utterance); five times with long
// quiets between (1.8, 2.4, 3.2 and 4.0 s, a line's state settling on the quiet); and twice with
// clicks and a cough in the quiet between. In every scene the detector's Started, Confirmed and
// Ended with the model in the engine's batch (its size changing as scenes of each shape join it)
// are those of a detector with a model of its own that judged every frame.
TEST(SileroBatch, BatchedDetectionIsPerFrameInferenceAcrossTheSweep) {
    REQUIRE_MODEL(model);
    const double speech_db[] = {-30, -35, -40, -45, -50};
    const double noise_db[] = {-80, -58, -52, -47, -42};
    enum class Shape { once, pauses, broken, long_quiets, clicks };
    const std::pair<Shape, const char*> shapes[] = {{Shape::once, "once"},
                                                    {Shape::pauses, "pauses"},
                                                    {Shape::broken, "broken"},
                                                    {Shape::long_quiets, "long quiets"},
                                                    {Shape::clicks, "clicks and a cough"}};
    // A minute of each noise, scaled per line (a different stretch for each scene).
    const char* colours[] = {"pinknoise", "whitenoise", "brownnoise"};
    std::vector<std::vector<std::int16_t>> noises;
    std::vector<double> noise_rms;
    for (const char* c : colours) {
        noises.push_back(test::sox_noise(c, 60.0, 0.1));
        ASSERT_GT(noises.back().size(), 50 * kSampleRate) << c;
        noise_rms.push_back(std::pow(10.0, test::rms_db(noises.back()) / 20.0) * 32768.0);
    }
    // A click: 2 ms at -6 dBFS; a cough: 250 ms of loud noise, swelling and fading.
    const auto cough_noise = test::sox_noise("whitenoise", 0.3, 0.5);
    auto batch = std::make_shared<SileroBatch>(model);
    std::uint64_t scenes = 0, compared = 0, off = 0;
    std::size_t noise_at = 0, colour = 0;
    // One of the detectors' phrases, 198 scenes (VORTELL_TEST_SWEEP=all: every phrase, the long
    // scenes at every level and line too; a number: that many phrases).
    const char* which = std::getenv("VORTELL_TEST_SWEEP");
    const std::size_t phrases = which == nullptr                ? 1
                                : std::string_view(which) == "all" ? test::test_phrases().size()
                                                                  : static_cast<std::size_t>(std::atoi(which));
    for (std::size_t pi = 0; pi < std::min(phrases, test::test_phrases().size()); ++pi) {
        const auto& phrase = test::test_phrases()[pi];
        const auto speech = test::speak(phrase.voice, phrase.text, phrase.words_per_minute);
        ASSERT_GT(speech.size(), kSampleRate / 2) << phrase.text;
        const double speech_rms = std::pow(10.0, test::rms_db(speech) / 20.0) * 32768.0;
        for (const auto& [shape, shape_name] : shapes) {
            // Where the speech goes, where clicks and coughs go, and the samples of the scene.
            std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> parts;  // at, [from, to)
            std::vector<std::size_t> clicks, coughs;
            std::size_t at = 3 * kSampleRate / 2;
            auto put = [&](std::size_t from, std::size_t to, std::size_t gap) {
                parts.push_back({at, {from, to}});
                at += (to - from) + gap;
            };
            auto seconds = [](double s) { return static_cast<std::size_t>(s * kSampleRate); };
            if (shape == Shape::once) {
                put(0, speech.size(), 0);
            } else if (shape == Shape::pauses) {
                put(0, speech.size(), seconds(0.4));
                put(0, speech.size(), seconds(1.2));
                put(0, speech.size(), 0);
            } else if (shape == Shape::broken) {
                for (std::size_t from = 0; from < speech.size(); from += kSampleRate / 2)
                    put(from, std::min(speech.size(), from + kSampleRate / 2), kSampleRate / 4);
            } else if (shape == Shape::long_quiets) {
                for (double quiet : {1.8, 2.4, 3.2, 4.0}) put(0, speech.size(), seconds(quiet));
                put(0, speech.size(), 0);
            } else {
                put(0, speech.size(), seconds(3.0));
                clicks = {at - seconds(2.6), at - seconds(2.1), at - seconds(2.05)};
                coughs = {at - seconds(1.2)};
                put(0, speech.size(), 0);
            }
            const std::size_t total = at + kSampleRate * 3 / 2;
            // Every level, line and agent of this shape at once: the detectors with a model of
            // their own, and the batched ones.
            std::vector<std::unique_ptr<SweepScene>> alone, batched;
            std::vector<std::string> names;
            // The long scenes over fewer levels and lines unless the whole sweep was asked for.
            const bool long_scene = shape == Shape::long_quiets || shape == Shape::clicks;
            const std::vector<double> sdbs = long_scene && which == nullptr ? std::vector<double>{-25, -38, -50}
                                                                            : std::vector<double>(std::begin(speech_db), std::end(speech_db));
            const std::vector<double> ndbs = long_scene && which == nullptr ? std::vector<double>{-80, -70, -58, -52}
                                                                            : std::vector<double>(std::begin(noise_db), std::end(noise_db));
            for (double sdb : sdbs) {
                for (double ndb : ndbs) {
                    const std::size_t c = colour++ % noises.size();
                    const auto& noise = noises[c];
                    if (noise_at + total > noise.size()) noise_at = 0;
                    const double ng = std::pow(10.0, ndb / 20.0) * 32768.0 / noise_rms[c];
                    const double sg = std::pow(10.0, sdb / 20.0) * 32768.0 / speech_rms;
                    std::vector<std::int16_t> samples(total);
                    for (std::size_t i = 0; i < total; ++i) samples[i] = static_cast<std::int16_t>(noise[noise_at + i] * ng);
                    noise_at += total / 3;
                    auto add = [&](std::size_t where, double v) {
                        samples[where] = static_cast<std::int16_t>(std::clamp(samples[where] + v, -32768.0, 32767.0));
                    };
                    for (const auto& [where, range] : parts)
                        for (std::size_t i = range.first; i < range.second; ++i)
                            add(where + i - range.first, speech[i] * sg);
                    for (std::size_t where : clicks)
                        for (std::size_t i = 0; i < 32; ++i) add(where + i, (i % 2 ? -1 : 1) * 16000.0);
                    for (std::size_t where : coughs)
                        for (std::size_t i = 0; i < seconds(0.25) && i < cough_noise.size(); ++i)
                            add(where + i, cough_noise[i] * std::sin(M_PI * static_cast<double>(i) / seconds(0.25)));
                    for (bool agent : {false, true}) {
                        for (bool in_batch : {false, true}) {
                            auto sc = std::make_unique<SweepScene>();
                            sc->samples = samples;
                            sc->agent_audible = agent;
                            if (in_batch) {
                                auto stream = batch->stream(sc->ring, sc->vad.silero_threshold);
                                sc->stream = stream.get();
                                sc->vad.with_model(std::move(stream));
                            } else {
                                auto own = Silero::over(model, sc->vad.silero_threshold);
                                ASSERT_TRUE(own) << own.error();
                                sc->vad.with_model(std::make_unique<Silero>(std::move(*own)));
                            }
                            (in_batch ? batched : alone).push_back(std::move(sc));
                        }
                        names.push_back(fmt::format("\"{}\" {}, speech {} dBFS, {} {} dBFS{}", phrase.text, shape_name,
                                                    sdb, colours[c], ndb, agent ? ", agent audible" : ""));
                    }
                }
            }
            detect_together(alone, nullptr);
            detect_together(batched, batch.get());
            for (std::size_t k = 0; k < batched.size(); ++k) {
                const auto& want = alone[k]->events;
                const auto& got = batched[k]->events;
                const std::string where =
                    names[k] + "\n  every frame: " + describe(want) + "\n  batched:     " + describe(got);
                ++scenes;
                EXPECT_EQ(got.size(), want.size()) << where;
                if (got.size() == want.size()) {
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        EXPECT_EQ(got[i].kind, want[i].kind) << where;
                        EXPECT_EQ(got[i].frame, want[i].frame) << where;
                        off += got[i].frame != want[i].frame ? 1 : 0;
                    }
                    compared += got.size();
                }
                // The model heard every window of the call.
                EXPECT_EQ(batched[k]->stream->runs(), batched[k]->stream->judged()) << names[k];
                EXPECT_GE(batched[k]->stream->judged() + 2, total / SileroModel::kWindow) << names[k];
            }
            // Speech well above the thresholds was heard at all.
            EXPECT_FALSE(alone.front()->events.empty()) << names.front();
        }
    }
    std::printf("sweep: %llu scenes, %llu events, %llu off\n", static_cast<unsigned long long>(scenes),
                static_cast<unsigned long long>(compared), static_cast<unsigned long long>(off));
    EXPECT_GT(compared, 200u);
    EXPECT_EQ(batch->streams(), 0u);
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
    auto owned = batch->stream(ring, vad.silero_threshold);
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
