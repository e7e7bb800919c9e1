#include "telephony/sip/frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telephony/sip/audio_support.h"

namespace vortell::telephony::sip {
namespace {

using testing::sox;
using Samples = std::vector<std::int16_t>;

const std::string kPcm = "-t raw -e signed-integer -b 16 -c 1 -r 8000 -L";

std::string law_format(Codec c) {
    return std::string("-t raw -c 1 -r 8000 -e ") + (c == Codec::pcmu ? "mu-law" : "a-law");
}

Samples from_le(const std::string& bytes) {
    Samples out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return out;
}

std::string to_le(const Samples& s) {
    std::string out;
    for (auto v : s) {
        out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF));
        out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
    }
    return out;
}

TEST(FrameCodec, G711DecodingEqualsSoxOnEveryCode) {
    std::vector<std::uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (const Codec c : {Codec::pcmu, Codec::pcma}) {
        SCOPED_TRACE(rtp_name(c));
        FrameDecoder dec(c);
        Samples ours(256);
        ASSERT_EQ(dec.decode(codes, ours), 256u);
        const Samples theirs = from_le(sox(std::string(codes.begin(), codes.end()), law_format(c), kPcm));
        EXPECT_EQ(ours, theirs);
    }
}

TEST(FrameCodec, G711EncodingFollowsTheFormulas) {
    struct Case {
        Codec codec;
        std::int16_t sample;
        std::uint8_t code;
    };
    const Case cases[] = {
        {Codec::pcmu, 0, 0xFF},     {Codec::pcmu, 32767, 0x80}, {Codec::pcmu, -32768, 0x00},
        {Codec::pcmu, -1, 0x7F},    {Codec::pcmu, 32635, 0x80}, {Codec::pcma, 0, 0xD5},
        {Codec::pcma, -32768, 0x2A}, {Codec::pcma, 32767, 0xAA}, {Codec::pcma, -1, 0x55},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_sample(c.codec, c.sample), c.code) << rtp_name(c.codec) << " " << c.sample;
    }
    const auto g722 = encode_sample(Codec::g722, 0);
    ASSERT_FALSE(g722);
    EXPECT_EQ(g722.error().code, ErrorCode::internal);
    EXPECT_EQ(g722.error().message, "G.722 are stare: FrameEncoder");
}

TEST(FrameCodec, G711EncodingAgreesWithSoxOnItsGrid) {
    // sox rounds to the 14-bit (mu-law) or 13-bit (A-law) grid first; on inputs already on that
    // grid it and the formulas agree everywhere.
    for (const Codec c : {Codec::pcmu, Codec::pcma}) {
        SCOPED_TRACE(rtp_name(c));
        const int step = c == Codec::pcmu ? 4 : 8;
        Samples grid;
        for (int v = -32768; v <= 32767; v += step) grid.push_back(static_cast<std::int16_t>(v));
        FrameEncoder enc(c);
        const auto ours = enc.encode(grid);
        const std::string theirs = sox(to_le(grid), kPcm, law_format(c));
        ASSERT_EQ(ours.size(), theirs.size());
        std::size_t differences = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) differences += ours[i] != static_cast<std::uint8_t>(theirs[i]);
        EXPECT_EQ(differences, 0u);
    }
}

TEST(FrameCodec, FramesOfEveryCodec) {
    const Samples g711(160, 1234), wide(320, -4321);
    EXPECT_EQ(FrameEncoder(Codec::pcmu).encode(g711).size(), 160u);
    EXPECT_EQ(FrameEncoder(Codec::pcma).encode(g711).size(), 160u);
    FrameEncoder g722(Codec::g722);
    const auto bytes = g722.encode(wide);
    EXPECT_EQ(bytes.size(), 160u);
    FrameDecoder dec(Codec::g722);
    Samples back(dec.samples_for(bytes.size()));
    EXPECT_EQ(dec.decode(bytes, back), 320u);
}

}  // namespace
}  // namespace vortell::telephony::sip
