/*
 * Checks the codec names in JSON and the numbers each codec uses on the wire. The JSON tests go
 * through the generic reader and writer, comparing refusals by their exact message, and the last
 * test compares the lookup functions with a table.
 */
#include "telephony/sip/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vortell::telephony::sip {
namespace {

TEST(Codec, JsonStringsInDeclarationOrderAndBack) {
    const std::vector<Codec> all{Codec::pcmu, Codec::pcma, Codec::g722};
    EXPECT_EQ(json::to_text(all), R"(["pcmu","pcma","g722"])");
    auto back = json::from_text<std::vector<Codec>>(R"(["g722","pcmu"])");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (std::vector<Codec>{Codec::g722, Codec::pcmu}));
}

TEST(Codec, ReadForms) {
    struct Case {
        const char* text;
        std::optional<Codec> codec;
        const char* error;
    };
    // A unit variant may be a plain string or an object with a null value. Names are
    // case-sensitive, so "PCMU" is refused.
    const Case cases[] = {
        {R"("pcma")", Codec::pcma, ""},
        {R"({"g722":null})", Codec::g722, ""},
        {R"("PCMU")", std::nullopt, "unknown variant `PCMU`, expected one of `pcmu`, `pcma`, `g722`"},
        {R"("opus")", std::nullopt, "unknown variant `opus`, expected one of `pcmu`, `pcma`, `g722`"},
        {R"({"pcmu":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {R"(0)", std::nullopt, "invalid type: integer `0`, expected a variant name"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<Codec>(c.text);
        if (c.codec) {
            // ASSERT leaves the test at once, so a failed result is never dereferenced below.
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.codec);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

TEST(Codec, WireIdentities) {
    struct Row {
        Codec codec;
        std::uint8_t pt;
        std::string_view name;
        std::uint32_t rate_hz;
        std::size_t samples;
    };
    // Each frame lasts 20 ms: 160 samples at 8000 Hz or 320 at 16000 Hz.
    const Row rows[] = {
        {Codec::pcmu, 0, "PCMU", 8000, 160},
        {Codec::pcma, 8, "PCMA", 8000, 160},
        {Codec::g722, 9, "G722", 16000, 320},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(rtp_name(r.codec));
        EXPECT_EQ(payload_type(r.codec), r.pt);
        EXPECT_EQ(rtp_name(r.codec), r.name);
        EXPECT_EQ(audio_rate_hz(r.codec), r.rate_hz);
        EXPECT_EQ(frame_samples(r.codec), r.samples);
        // G.711 uses one byte per sample, while G.722 packs two samples into each, so 320 samples
        // also fill 160 bytes.
        EXPECT_EQ(frame_bytes(r.codec), 160u);
    }
    // One RTP clock for all three, G.722 included: the timestamp moves 160 per 20 ms packet.
    EXPECT_EQ(kRtpClockHz, 8000u);
    EXPECT_EQ(kTimestampStep, 160u);
}

}  // namespace
}  // namespace vortell::telephony::sip
