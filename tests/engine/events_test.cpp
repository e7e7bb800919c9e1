// The engine's UI events as the window reads them.
#include <gtest/gtest.h>

#include "engine/context.h"
#include "engine/common/types.h"

namespace vortell::engine {
namespace {

TEST(EngineEvents, GoldenForms) {
    // The texts are compared whole, so they also fix the key order, which is alphabetical, and
    // that an absent optional is sent as null, not left out.
    EXPECT_EQ(json::to_value(CallStateEvent{"ABCD1234", CallPhase::listening, std::nullopt}).dump(),
              R"({"call_id":"ABCD1234","detail":null,"phase":"listening"})");
    EXPECT_EQ(json::to_value(CallEndedEvent{"ABCD1234", models::CallSource::test_chat, models::CallStatus::hangup, 1500,
                                            std::nullopt, std::nullopt})
                  .dump(),
              R"({"call_id":"ABCD1234","duration_ms":1500,"end_reason":null,"error":null,"source":"test_chat","status":"hangup"})");
    EXPECT_EQ(json::to_value(CallLevelEvent{"ABCD1234", 0.5f, 0.0f}).dump(),
              R"({"agent":0.0,"call_id":"ABCD1234","caller":0.5})");
    EXPECT_EQ(json::to_value(CallPartialEvent{"ABCD1234", models::TurnRole::agent, "Bună"}).dump(),
              R"({"call_id":"ABCD1234","role":"agent","text":"Bună"})");
}

// The live audio of a call travels as its samples in little-endian order, Base64 with padding.
TEST(EngineEvents, CallAudioIsLittleEndianBase64) {
    struct Case {
        std::vector<std::int16_t> samples;
        const char* text;
    };
    // 0x0201 is sent as the bytes 01 02, hence "AQI="; big-endian order would give "AgE=". -32768
    // and 1 become 00 80 01 00, four bytes and so two padding signs. Three samples make six bytes,
    // which need no padding.
    const Case cases[] = {
        {{}, ""},
        {{0x0201}, "AQI="},
        {{-32768, 1}, "AIABAA=="},
        {{0x0201, -2, 0x7fff}, "AQL+//9/"},
    };
    for (const auto& c : cases) EXPECT_EQ(pcm16_base64(c.samples), c.text);
}

}  // namespace
}  // namespace vortell::engine
