// The engine's UI events as the window reads them.
#include <gtest/gtest.h>

#include "engine/types.h"

namespace vortell::engine {
namespace {

TEST(EngineEvents, GoldenForms) {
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

}  // namespace
}  // namespace vortell::engine
