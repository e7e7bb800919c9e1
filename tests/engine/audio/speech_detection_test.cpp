// Both detectors on real speech: espeak-ng phrases in Romanian, English, Italian and Spanish,
// placed at known instants over sox noise, must come out as one utterance each, where they were
// spoken; a steady mains hum must give no utterance at all.
#include <cmath>

#include <gtest/gtest.h>

#include "engine/audio/audio_support.h"
#include "engine/audio/resources.h"
#include "engine/audio/silero.h"
#include "engine/audio/vad.h"

namespace vortell::engine::audio {
namespace {

constexpr std::size_t kRate = 16000;

struct Span {
    std::size_t start, end;  // [samples]
};

std::vector<std::int16_t> trimmed(std::vector<std::int16_t> s) {
    auto loud = [](std::int16_t x) { return std::abs(x) > 300; };
    const auto first = std::find_if(s.begin(), s.end(), loud);
    const auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
    return first < last ? std::vector<std::int16_t>(first, last) : std::vector<std::int16_t>{};
}

struct Scene {
    std::vector<std::int16_t> samples;
    std::vector<Span> phrases;
};

// Noise all along; each phrase after `gap_s` of it.
Scene build_scene(const std::vector<std::vector<std::int16_t>>& phrases, double gap_s, double tail_s) {
    Scene scene;
    std::size_t at = static_cast<std::size_t>(gap_s * kRate);
    for (const auto& p : phrases) {
        scene.phrases.push_back({at, at + p.size()});
        at += p.size() + static_cast<std::size_t>(gap_s * kRate);
    }
    const std::size_t total = at + static_cast<std::size_t>(tail_s * kRate) - static_cast<std::size_t>(gap_s * kRate);
    scene.samples = test::sox_noise("pinknoise", static_cast<double>(total) / kRate + 0.1, 0.004);
    scene.samples.resize(total, 0);
    for (std::size_t i = 0; i < phrases.size(); ++i)
        for (std::size_t k = 0; k < phrases[i].size(); ++k) {
            const int v = scene.samples[scene.phrases[i].start + k] + phrases[i][k];
            scene.samples[scene.phrases[i].start + k] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
        }
    return scene;
}

// The utterances the detector hands over, as spans of the scene; abandoned ones are counted.
std::vector<Span> detect(Vad& vad, const std::vector<std::int16_t>& samples, int* abandoned = nullptr, int* started = nullptr) {
    std::vector<Span> found;
    std::vector<VadEvent> events;
    for (std::size_t at = 0; at < samples.size(); at += 160) {  // 10 ms chunks, as a transport sends
        const std::size_t n = std::min<std::size_t>(160, samples.size() - at);
        events.clear();
        vad.push(std::span(samples).subspan(at, n), events);
        for (auto& e : events) {
            if (e.kind == VadEvent::Kind::started && started) ++*started;
            if (e.kind != VadEvent::Kind::ended) continue;
            if (e.samples.empty()) {
                if (abandoned) ++*abandoned;
                continue;
            }
            const std::size_t end = (at + n) / Vad::kFrameLen * Vad::kFrameLen;
            found.push_back({end - e.samples.size(), end});
        }
    }
    return found;
}

class SpeechDetection : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!test::have("espeak-ng") || !test::have("sox")) GTEST_FAIL() << "espeak-ng and sox are needed (scripts/bootstrap)";
    }
    // A detector of the kind the parameter names; the model is always available in a
    // bootstrapped tree, and its absence is reported, not ignored.
    std::optional<Vad> make_vad() {
        Vad vad;
        if (GetParam()) {
            auto lib = SherpaLibrary::shared();
            if (!lib) {
                skip_reason = "the sherpa-onnx library cannot be loaded: " + lib.error();
                return std::nullopt;
            }
            const auto model = bundled_model();
            if (!model) {
                ADD_FAILURE() << "silero_vad_v5.onnx is missing (scripts/bootstrap fetches it)";
                return std::nullopt;
            }
            auto silero = Silero::load(*lib, *model, vad.silero_threshold);
            if (!silero) {
                ADD_FAILURE() << silero.error();
                return std::nullopt;
            }
            vad.with_model(std::make_unique<Silero>(std::move(*silero)));
        }
        return vad;
    }
    std::string skip_reason;
};

TEST_P(SpeechDetection, FindsEachPhraseOfFourLanguagesWhereItWasSpoken) {
    auto vad = make_vad();
    if (!vad) {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        return;
    }
    const std::vector<std::vector<std::int16_t>> phrases = {
        trimmed(test::speak("ro", "Bună ziua, aș dori o programare pentru mâine dimineață")),
        trimmed(test::speak("en", "I would like to know when the office opens tomorrow")),
        trimmed(test::speak("it", "Vorrei parlare con il medico della mia prescrizione")),
        trimmed(test::speak("es", "Quisiera cambiar la fecha de mi cita del jueves")),
    };
    for (const auto& p : phrases) ASSERT_GT(p.size(), kRate) << "espeak-ng produced no speech";
    const Scene scene = build_scene(phrases, 2.0, 2.0);
    const auto found = detect(*vad, scene.samples);

    ASSERT_EQ(found.size(), scene.phrases.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Span& want = scene.phrases[i];
        const Span& got = found[i];
        // The utterance begins with up to 500 ms of audio from before the start, which comes
        // within 400 ms of the first word; it ends 700 ms after the last word (one frame late at
        // most, and espeak-ng's last syllable may fade under the noise).
        EXPECT_LE(got.start, want.start + kRate * 4 / 10) << "phrase " << i;
        EXPECT_GE(got.start + kRate * 6 / 10, want.start) << "phrase " << i;
        EXPECT_GE(got.end + kRate * 3 / 10, want.end + kRate * 7 / 10) << "phrase " << i;
        EXPECT_LE(got.end, want.end + kRate * 12 / 10) << "phrase " << i;
    }
}

TEST_P(SpeechDetection, IgnoresASteadyHum) {
    auto vad = make_vad();
    if (!vad) {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        return;
    }
    // 8 s of 50 Hz mains hum with its harmonics, loud, fading in and out over half a second.
    bool ok = false;
    test::TempDir dir;
    test::run("sox -D -n -t s16 -r 16000 -c 1 '" + (dir.path() / "hum.raw").string() +
                  "' synth 8 sine 50 sine 100 sine 150 sine 200 remix 1-4 vol 0.3 fade 0.5 8 0.5",
              &ok);
    ASSERT_TRUE(ok);
    auto hum = test::read_s16(dir.path() / "hum.raw");
    const Scene scene = build_scene({}, 0, 1.0);
    std::vector<std::int16_t> signal(scene.samples.begin(), scene.samples.end());
    signal.insert(signal.end(), hum.begin(), hum.end());
    signal.insert(signal.end(), scene.samples.begin(), scene.samples.end());
    int abandoned = 0, started = 0;
    EXPECT_TRUE(detect(*vad, signal, &abandoned, &started).empty());
    if (GetParam()) {
        EXPECT_EQ(started, 0);  // the model never hears speech in it
    } else {
        EXPECT_EQ(abandoned, 1);  // the energy detector gives it up after 3 s
    }
}

INSTANTIATE_TEST_SUITE_P(Detectors, SpeechDetection, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Silero" : "Energy"; });

}  // namespace
}  // namespace vortell::engine::audio
