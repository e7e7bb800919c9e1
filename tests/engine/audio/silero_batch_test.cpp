// The speech model run for many calls in one batch, and only where its answer can matter: its
// results against the model run per call and per frame, on the phrases the project's tests speak.
#include "engine/audio/silero_batch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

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
        calls.push_back(Call{batch->stream(0.55f, false), std::move(*alone), i == 1 ? 40u : 0u,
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
            c.stream->push(frame, true);
        }
        batch->run_pass();
        // Each stream's windows so far are judged, as the lone model judged them.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Call& c = calls[i];
            if (!c.stream) continue;
            (void)c.stream->answer(0);  // reads the results in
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

// A detector fed as a session feeds it: every 20 ms the engine's batch runs first (the frame
// clock), then the frames whose answers came are judged, then the new frame joins the queue.
std::vector<Event> detect(Vad& vad, SileroBatch* batch, const std::vector<std::int16_t>& samples, bool agent_audible) {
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
        if (batch) batch->run_pass();
        judge();
        events.clear();
        vad.accept(std::span(samples).subspan(at, kFrame), events);
        EXPECT_TRUE(events.empty());
        judge();
    }
    if (batch) batch->run_pass();
    judge();
    EXPECT_EQ(vad.waiting(), 0u);
    return out;
}

// The detector's Started, Confirmed and Ended with the model run only where it can matter, in
// the engine's batch, stay within two frames (40 ms) of those of a model that judged every frame
// at once, for every phrase the project's tests speak, on several kinds of line: a quiet one
// (the model skipped before and after the voice), noise that flickers around the model's gate
// (it starts and stops often), noise loud enough that the model always runs, a soft voice near
// the thresholds, pauses within and between utterances, and a caller heard over the agent (the
// detector's echo guard).
TEST(SileroBatch, GatedBatchedDetectionStaysWithinTwoFramesOfPerFrameInference) {
    REQUIRE_MODEL(model);
    struct Line {
        const char* name;
        double speech_gain, noise_gain;
        bool agent_audible = false, pauses = false;
    };
    const Line lines[] = {
        {"quiet line", 1.0, 0.004},
        {"noise at the gate", 1.0, 0.008},
        {"loud noise", 1.0, 0.02},
        {"soft voice", 0.18, 0.0003},
        {"pauses", 1.0, 0.0003, false, true},
        {"over the agent", 1.0, 0.004, true},
    };
    auto batch = std::make_shared<SileroBatch>(model);
    std::uint64_t gated_runs = 0, all_windows = 0, compared = 0;
    for (const auto& phrase : test::test_phrases()) {
        const auto speech = test::speak(phrase.voice, phrase.text, phrase.words_per_minute);
        ASSERT_GT(speech.size(), kSampleRate / 2) << phrase.text;
        for (const Line& line : lines) {
            const auto samples = scene(speech, line.speech_gain, line.noise_gain, 1.5, line.pauses);
            Vad every_frame, gated;
            auto own = Silero::over(model, every_frame.silero_threshold);
            ASSERT_TRUE(own) << own.error();
            every_frame.with_model(std::make_unique<Silero>(std::move(*own)));
            auto stream = batch->stream(gated.silero_threshold);
            SileroStream* s = stream.get();
            gated.with_model(std::move(stream));

            const auto want = detect(every_frame, nullptr, samples, line.agent_audible);
            const auto got = detect(gated, batch.get(), samples, line.agent_audible);
            const std::string where = std::string(line.name) + ": \"" + phrase.text + "\"\n  every frame: " +
                                      describe(want) + "\n  gated:       " + describe(got);
            ASSERT_EQ(got.size(), want.size()) << where;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].kind, want[i].kind) << where;
                EXPECT_LE(std::abs(got[i].frame - want[i].frame), 2) << where;
            }
            if (line.speech_gain == 1.0) {
                EXPECT_FALSE(want.empty()) << where;
            }
            if (std::getenv("VORTELL_TEST_TRACE")) std::printf("%-18s runs %4llu of %4zu windows\n  %s\n", line.name,
                static_cast<unsigned long long>(s->runs()), samples.size() / SileroModel::kWindow, where.c_str());
            gated_runs += s->runs();
            all_windows += samples.size() / SileroModel::kWindow;
            compared += got.size();
        }
    }
    EXPECT_GT(compared, 60u);
    // On most lines the model ran on far fewer windows than there were.
    EXPECT_LT(gated_runs, all_windows * 3 / 4);
}

// On a quiet line the model runs only around the speech: the windows before it are skipped, a
// warm-up runs the last few again when the voice starts, and it stops after the voice does.
TEST(SileroBatch, TheModelRunsOnlyAroundTheVoice) {
    REQUIRE_MODEL(model);
    const auto speech = test::speak("ro", "Aș dori să vorbesc cu un coleg despre factura mea");
    const auto samples = scene(speech, 1.0, 0.004, 3.0);
    auto batch = std::make_shared<SileroBatch>(model);
    Vad vad;
    auto owned = batch->stream(vad.silero_threshold);
    SileroStream* s = owned.get();
    vad.with_model(std::move(owned));
    const auto events = detect(vad, batch.get(), samples, false);
    ASSERT_FALSE(events.empty());
    const std::uint64_t windows = samples.size() / SileroModel::kWindow;
    const std::uint64_t speech_windows = speech.size() / SileroModel::kWindow;
    // The 3 s before the phrase and most of the 1.5 s after it are skipped.
    EXPECT_GE(s->skipped(), (4 * kSampleRate) / SileroModel::kWindow);
    EXPECT_LT(s->skipped(), windows - speech_windows / 2);
    // The phrase itself, its warm-ups and the 200 ms after each stretch of voice.
    EXPECT_GE(s->runs(), speech_windows / 2);
    EXPECT_LE(s->runs(), speech_windows + 40);
    EXPECT_FALSE(s->active());
}

// A batch that stops running costs the calls only their model: their detectors go on, on the
// level alone, and once the batch runs again the model is back.
TEST(SileroBatch, AStalledBatchCostsOnlyTheModel) {
    REQUIRE_MODEL(model);
    const auto speech = test::speak("en", "I would like to know when the office opens tomorrow");
    const auto one = scene(speech, 1.0, 0.004, 1.0);
    std::vector<std::int16_t> samples = one;
    samples.insert(samples.end(), one.begin(), one.end());
    auto batch = std::make_shared<SileroBatch>(model);
    Vad vad;
    auto owned = batch->stream(vad.silero_threshold);
    SileroStream* s = owned.get();
    vad.with_model(std::move(owned));
    std::vector<VadEvent> events;
    int started = 0, judged = 0;
    const std::size_t half = one.size() / kFrame;
    for (std::size_t f = 0; f < samples.size() / kFrame; ++f) {
        if (f >= half) batch->run_pass();  // stalled during the first phrase
        events.clear();
        vad.accept(std::span(samples).subspan(f * kFrame, kFrame), events);
        while (vad.next(events)) ++judged;
        for (const auto& e : events) started += e.kind == VadEvent::Kind::started ? 1 : 0;
        EXPECT_LE(vad.waiting(), Vad::kMaxWaiting);
    }
    EXPECT_EQ(started, 2);  // the first on the level alone, the second with the model
    EXPECT_GT(s->judged(), 0u);
    EXPECT_GT(judged, static_cast<int>(half));
}

}  // namespace
}  // namespace vortell::engine::audio
