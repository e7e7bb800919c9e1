// Loading the speech model: the file check, remembered per path, and the library's layout.
#include "engine/audio/silero.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/audio/audio_support.h"
#include "engine/audio/resources.h"
#include "thread_times.h"
#include "wait.h"

namespace vortell::engine::audio {
namespace {

TEST(Silero, AModelFileThatIsNotTheShippedOneIsRefusedOnceAndRemembered) {
    test::TempDir dir;
    const auto small = dir.path() / "small.onnx";
    test::write_bytes(small, std::vector<std::uint8_t>(1000, 7));
    auto r = verify_model(small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), small.string() + " are 1000 octeți, nu 2327524");
    // The file is not read again: even the right size now keeps the recorded verdict.
    test::write_bytes(small, std::vector<std::uint8_t>(kSileroModelBytes, 7));
    EXPECT_EQ(verify_model(small).error(), r.error());

    const auto forged = dir.path() / "forged.onnx";
    test::write_bytes(forged, std::vector<std::uint8_t>(kSileroModelBytes, 7));
    const auto f = verify_model(forged);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().starts_with(forged.string() + " are suma ")) << f.error();
    EXPECT_TRUE(f.error().ends_with(", nu cea așteptată")) << f.error();

    const auto missing = dir.path() / "missing.onnx";
    const auto m = verify_model(missing);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with("nu pot citi " + missing.string() + ": ")) << m.error();

    // Loading goes through the same check, before the library is touched.
    EXPECT_EQ(Silero::load(small, 0.5f).error(), r.error());
}

// One check per model file: a caller that comes while another thread reads the file (a call
// arriving during the speech model's preload at start-up) waits for that check's outcome and never
// reads the file itself. The file is a pipe here, which the test fills with the shipped model
// once, the second half after the late caller has come: a second reader would take part of the
// model, and neither check would find the shipped one.
TEST(Silero, ACallerDuringTheChecksReadWaitsForItAndNeverReadsTheFileAgain) {
    const auto shipped = bundled_model();
    ASSERT_TRUE(shipped) << "silero_vad_v5.onnx is missing (scripts/bootstrap fetches it)";
    const auto bytes = test::read_bytes(*shipped);
    ASSERT_EQ(bytes.size(), kSileroModelBytes);
    test::TempDir dir;
    const auto pipe = dir.path() / "silero_vad_v5.onnx";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::optional<std::expected<void, std::string>> preload, call;
    std::thread preloading([&] { preload = verify_model(pipe); });
    // The preload reads the pipe once it can be opened for writing without waiting.
    int fd = -1;
    ASSERT_TRUE(vortell::test::eventually([&] {
        fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    }));
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    auto write_all = [fd](const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    const std::size_t half = bytes.size() / 2;
    ASSERT_TRUE(write_all(bytes.data(), half));
    // The call comes, and sleeps in its check (waiting for the preload's, or reading the pipe).
    std::atomic<pid_t> call_tid{0};
    std::thread calling([&] {
        call_tid = vortell::test::this_thread_tid();
        call = verify_model(pipe);
    });
    EXPECT_TRUE(vortell::test::eventually([&] { return call_tid.load() != 0 && vortell::test::thread_state(call_tid.load()) == 'S'; }));
    EXPECT_FALSE(call.has_value());
    ASSERT_TRUE(write_all(bytes.data() + half, bytes.size() - half));
    ::close(fd);
    preloading.join();
    calling.join();
    ASSERT_TRUE(preload && call);
    EXPECT_TRUE(*preload) << preload->error();
    EXPECT_TRUE(*call) << call->error();
}

TEST(Silero, TheShippedModelLoadsAndJudgesFrames) {
    auto lib = SherpaLibrary::shared();
    if (!lib) GTEST_SKIP() << "the sherpa-onnx library cannot be loaded: " << lib.error();
    EXPECT_EQ((*lib)->version(), "1.13.4");
    EXPECT_NE((*lib)->symbol("SherpaOnnxGetGitSha1"), nullptr);
    const auto model = bundled_model();
    ASSERT_TRUE(model) << "silero_vad_v5.onnx is missing (scripts/bootstrap fetches it)";
    ASSERT_TRUE(verify_model(*model));
    auto silero = Silero::load(**lib, *model, 0.55f);
    ASSERT_TRUE(silero) << silero.error();
    const std::vector<std::int16_t> silence(320, 0);
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(silero->push(silence));
    EXPECT_EQ(silero->windows(), 10u);  // 16 × 320 = 10 × 512
    Silero moved = std::move(*silero);
    EXPECT_FALSE(moved.push(silence));
}

// Calls share one loaded model: two detectors over it, fed different speech from two threads at
// once, must judge every window exactly as detectors with models of their own do.
TEST(Silero, DetectorsSharingOneModelJudgeAsDetectorsWithTheirOwn) {
    auto lib = SherpaLibrary::shared();
    if (!lib) GTEST_SKIP() << "the sherpa-onnx library cannot be loaded: " << lib.error();
    if (!test::have("espeak-ng") || !test::have("sox")) GTEST_SKIP() << "espeak-ng and sox are needed";
    const auto path = bundled_model();
    ASSERT_TRUE(path);
    const std::vector<std::vector<std::int16_t>> audio = {
        test::speak("ro", "Bună ziua, aș dori o programare pentru mâine dimineață."),
        test::speak("en", "Hello, I would like to book a table for two tonight."),
    };
    ASSERT_FALSE(audio[0].empty());
    ASSERT_FALSE(audio[1].empty());

    // Probabilities of every window, and the speech decision after every frame.
    struct Trace {
        std::vector<float> probability;
        std::vector<bool> detected;
        bool operator==(const Trace&) const = default;
    };
    auto feed = [](Silero& s, const std::vector<std::int16_t>& samples, Trace& t) {
        std::vector<std::int16_t> padded(8000, 0);  // silence before and after the phrase
        padded.insert(padded.end(), samples.begin(), samples.end());
        padded.resize(padded.size() + 8000, 0);
        for (std::size_t at = 0; at + 320 <= padded.size(); at += 320) {
            const std::uint64_t before = s.windows();
            t.detected.push_back(s.push(std::span(padded).subspan(at, 320)));
            if (s.windows() != before) t.probability.push_back(s.probability());
        }
    };

    std::vector<Trace> own(2), shared(2);
    for (std::size_t i = 0; i < 2; ++i) {
        auto model = SileroModel::open(**lib, *path);
        ASSERT_TRUE(model) << model.error();
        auto s = Silero::over(*model, 0.55f);
        ASSERT_TRUE(s) << s.error();
        feed(*s, audio[i], own[i]);
    }
    auto one = SileroModel::shared(**lib, *path);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(SileroModel::shared(**lib, *path)->get(), one->get());
    std::vector<Silero> detectors;
    for (std::size_t i = 0; i < 2; ++i) {
        auto s = Silero::over(*one, 0.55f);
        ASSERT_TRUE(s) << s.error();
        detectors.push_back(std::move(*s));
    }
    {
        std::jthread a([&] { feed(detectors[0], audio[0], shared[0]); });
        std::jthread b([&] { feed(detectors[1], audio[1], shared[1]); });
    }
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(shared[i], own[i]) << "phrase " << i;
        // Real speech in the middle, silence at the start: the model sees both.
        EXPECT_LT(own[i].probability.front(), 0.2f);
        EXPECT_GT(*std::ranges::max_element(own[i].probability), 0.9f);
        EXPECT_TRUE(std::ranges::find(own[i].detected, true) != own[i].detected.end());
        EXPECT_FALSE(own[i].detected.back()) << "speech must end in the closing silence";
    }
}

}  // namespace
}  // namespace vortell::engine::audio
