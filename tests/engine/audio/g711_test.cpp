// G.711 against sox, the reference peer: decoding equals `sox -D` on every code; sox's encoder
// works on 14 bits (µ-law) and 13 bits (A-law), so encoding is compared with it on the inputs it
// can represent exactly, and with the G.711 formula on all 65,536 inputs.
#include "engine/audio/g711.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/audio/audio_support.h"

namespace vortell::engine::audio {
namespace {

using test::TempDir;

// The G.711 tables as the recommendation states them: segment by comparison with the segment
// ends, not by bit tricks.
std::uint8_t mulaw_reference(int x) {
    static const int ends[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
    const int sign = x < 0 ? 0x80 : 0;
    int m = x < 0 ? -x : x;
    m = m < 32635 ? m + 132 : 32767;
    int seg = 0;
    while (seg < 8 && m > ends[seg]) ++seg;
    return static_cast<std::uint8_t>(~(sign | (seg << 4) | ((m >> (seg + 3)) & 0x0F)));
}

std::uint8_t alaw_reference(int x) {
    static const int ends[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
    const int mask = x >= 0 ? 0xD5 : 0x55;
    const int v = x >= 0 ? x : -x - 1;
    int seg = 0;
    while (seg < 8 && v > ends[seg]) ++seg;
    const int mant = seg < 2 ? (v >> 4) & 0x0F : (v >> (seg + 3)) & 0x0F;
    return static_cast<std::uint8_t>(mask ^ ((seg << 4) | mant));
}

struct Law {
    const char* name;
    const char* sox_type;
    std::int16_t (*decode)(std::uint8_t);
    std::uint8_t (*encode)(std::int16_t);
    std::uint8_t (*reference)(int);
    int sox_step;  // inputs that are multiples of this survive sox's reduced precision
};

const Law kLaws[] = {
    {"mulaw", "ul", mulaw_decode, mulaw_encode, mulaw_reference, 4},
    {"alaw", "al", alaw_decode, alaw_encode, alaw_reference, 8},
};

class G711 : public ::testing::TestWithParam<Law> {};

TEST_P(G711, DecodingEqualsSoxOnEveryCode) {
    const Law& law = GetParam();
    TempDir dir;
    std::vector<std::uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    test::write_bytes(dir.path() / "in", codes);
    bool ok = false;
    test::run(fmt::format("sox -D -t {} -r 8000 -c 1 '{}' -t s16 -r 8000 -c 1 '{}'", law.sox_type,
                          (dir.path() / "in").string(), (dir.path() / "out").string()),
              &ok);
    ASSERT_TRUE(ok) << "sox failed";
    const auto expected = test::read_s16(dir.path() / "out");
    ASSERT_EQ(expected.size(), 256u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(law.decode(static_cast<std::uint8_t>(i)), expected[static_cast<std::size_t>(i)]) << "code " << i;
}

TEST_P(G711, EncodingFollowsTheFormulaEverywhereAndSoxWhereItIsExact) {
    const Law& law = GetParam();
    for (int x = -32768; x <= 32767; ++x)
        ASSERT_EQ(law.encode(static_cast<std::int16_t>(x)), law.reference(x)) << "sample " << x;

    TempDir dir;
    std::vector<std::int16_t> in;
    for (int x = -32768; x <= 32767; x += law.sox_step) in.push_back(static_cast<std::int16_t>(x));
    test::write_s16(dir.path() / "in", in);
    bool ok = false;
    test::run(fmt::format("sox -D -t s16 -r 8000 -c 1 '{}' -t {} '{}'", (dir.path() / "in").string(), law.sox_type,
                          (dir.path() / "out").string()),
              &ok);
    ASSERT_TRUE(ok) << "sox failed";
    const auto expected = test::read_bytes(dir.path() / "out");
    ASSERT_EQ(expected.size(), in.size());
    int differ = 0;
    for (std::size_t i = 0; i < in.size(); ++i)
        if (law.encode(in[i]) != expected[i] && differ++ < 5) ADD_FAILURE() << "sample " << in[i];
}

TEST_P(G711, EveryCodeSurvivesDecodeThenEncode) {
    const Law& law = GetParam();
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<std::uint8_t>(c);
        const std::uint8_t back = law.encode(law.decode(code));
        // µ-law has two codes for zero (0x7F, 0xFF); both decode to 0, which encodes as 0xFF.
        if (law.decode(code) == 0 && std::string_view(law.name) == "mulaw") {
            EXPECT_EQ(back, 0xFF);
        } else {
            EXPECT_EQ(back, code) << "code " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Laws, G711, ::testing::ValuesIn(kLaws),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(G711, KnownCodes) {
    EXPECT_EQ(mulaw_encode(std::int16_t{0}), 0xFF);
    EXPECT_EQ(mulaw_encode(std::int16_t{32767}), 0x80);
    EXPECT_EQ(mulaw_encode(std::int16_t{-32768}), 0x00);
    EXPECT_EQ(alaw_encode(std::int16_t{0}), 0xD5);
    EXPECT_EQ(alaw_encode(std::int16_t{-32768}), 0x2A);
}

}  // namespace
}  // namespace vortell::engine::audio
