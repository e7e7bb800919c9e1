/*
 * Checks that frames are coded by the codec they were opened with. G.711 decoding is compared with
 * sox over all 256 byte values, encoding against known codes, and G.722 by its frame sizes and by
 * the refusal of the stateless `encode_sample`.
 */
#include "telephony/sip/frame_codec.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "engine/audio/audio_support.h"

namespace vortell::telephony::sip {
namespace {

namespace test = engine::audio::test;
using Samples = std::vector<std::int16_t>;

// The law coders themselves are checked against sox with the engine's audio; here, that each
// codec's frames go through its own law, end to end against sox.
TEST(FrameCodec, G711FramesDecodeAsSoxDoesOnEveryCode) {
    // Each byte value stands at its own index, so a mismatch's position is the code that decoded
    // differently.
    std::vector<std::uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    test::TempDir dir;
    test::write_bytes(dir.path() / "codes", codes);
    for (const Codec c : {Codec::pcmu, Codec::pcma}) {
        SCOPED_TRACE(rtp_name(c));
        bool ok = false;
        // `-D` turns off sox's dithering, which could otherwise add noise to the output and spoil
        // the exact comparison.
        test::run(fmt::format("sox -D -t {} -r 8000 -c 1 '{}' -t s16 -r 8000 -c 1 '{}'",
                              c == Codec::pcmu ? "ul" : "al", (dir.path() / "codes").string(), (dir.path() / "pcm").string()),
                  &ok);
        ASSERT_TRUE(ok) << "sox failed (scripts/bootstrap installs it)";
        FrameDecoder dec(c);
        Samples ours(256);
        ASSERT_EQ(dec.decode(codes, ours), 256u);
        EXPECT_EQ(ours, test::read_s16(dir.path() / "pcm"));
    }
}

TEST(FrameCodec, SampleCodesAndFrames) {
    struct Case {
        Codec codec;
        std::int16_t sample;
        std::uint8_t code;
    };
    // Mu-law sends its bits inverted, so 0 becomes 0xFF. A-law flips alternate bits with 0x55: 0
    // gives 0x80 ^ 0x55 = 0xD5, and -32768 gives 0x7F ^ 0x55 = 0x2A.
    const Case cases[] = {
        {Codec::pcmu, 0, 0xFF}, {Codec::pcmu, 32767, 0x80}, {Codec::pcma, 0, 0xD5}, {Codec::pcma, -32768, 0x2A},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_sample(c.codec, c.sample), c.code) << rtp_name(c.codec) << " " << c.sample;
        const Samples frame(160, c.sample);
        EXPECT_EQ(FrameEncoder(c.codec).encode(frame), std::vector<std::uint8_t>(160, c.code));
    }
    // G.722 packs two samples into a byte and depends on earlier ones, so a lone sample has no
    // code and the call returns an error.
    const auto g722 = encode_sample(Codec::g722, 0);
    ASSERT_FALSE(g722);
    EXPECT_EQ(g722.error().code, ErrorCode::internal);
    EXPECT_EQ(g722.error().message, "G.722 are stare: FrameEncoder");

    // G.722 frames: 320 samples in 160 bytes, and back to 320.
    FrameEncoder enc(Codec::g722);
    const auto bytes = enc.encode(Samples(320, -4321));
    EXPECT_EQ(bytes.size(), 160u);
    FrameDecoder dec(Codec::g722);
    Samples back(dec.samples_for(bytes.size()));
    EXPECT_EQ(dec.decode(bytes, back), 320u);
}

}  // namespace
}  // namespace vortell::telephony::sip
