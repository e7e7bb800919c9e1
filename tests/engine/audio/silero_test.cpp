// Loading the speech model: the file check, remembered per path, and the library's layout.
#include "engine/audio/silero.h"

#include <gtest/gtest.h>

#include "engine/audio/audio_support.h"
#include "engine/audio/resources.h"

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

}  // namespace
}  // namespace vortell::engine::audio
