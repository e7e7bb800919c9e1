// The call's latency record from the stage figures and the chains' switches.
#include <gtest/gtest.h>

#include "providers/latency.h"

namespace vortell::providers {
namespace {

using namespace std::chrono_literals;
using models::StageKind;

// The origin, cause and code are fixed, so tests vary just the stage, the target and the time.
Switch sw(PipelineStage stage, std::string to, runtime::Clock::time_point at) {
    return Switch{StageConfig{StageKind::cloud, "openai", "", std::nullopt},
                  StageConfig{StageKind::cloud, std::move(to), "", std::nullopt},
                  "cauza", ErrorCode::timeout, at, stage};
}

TEST(StageLatencies, NothingMeasured) {
    const auto record = StageLatencies{}.finish({}, runtime::Clock::time_point{});
    EXPECT_EQ(record, models::CallLatency{});
}

TEST(StageLatencies, AveragesRoundDown) {
    StageLatencies l;
    // The second argument tells a fallback's figure from the primary's. The stt average is 303 / 3
    // = 101, and the tts one is 201 / 2, rounded down to 100.
    for (std::uint32_t ms : {100u, 101u, 102u}) l.add(PipelineStage::stt, false, ms);
    for (std::uint32_t ms : {100u, 101u}) l.add(PipelineStage::tts, false, ms);
    l.add(PipelineStage::tts, true, 999);  // no tts switch: appears nowhere
    const auto record = l.finish({}, runtime::Clock::time_point{});
    EXPECT_EQ(record.stt_ms, 101u);
    // A stage without figures stays empty instead of reporting 0.
    EXPECT_EQ(record.llm_ms, std::nullopt);
    EXPECT_EQ(record.tts_ms, 100u);
    EXPECT_TRUE(record.switches.empty());
}

TEST(StageLatencies, OnlyTheLastSwitchOfAStageCarriesTheFallbackAverage) {
    // A start away from zero leaves room for a switch that happened before the call began.
    const runtime::Clock::time_point start{100s};
    StageLatencies l;
    l.add(PipelineStage::llm, false, 400);
    l.add(PipelineStage::llm, true, 700);
    l.add(PipelineStage::llm, true, 900);
    const std::vector<Switch> switches = {sw(PipelineStage::stt, "local_whisper", start - 1s),
                                          sw(PipelineStage::llm, "anthropic", start + 1500ms + 999us),
                                          sw(PipelineStage::llm, "local_openai", start + 20s)};
    const auto record = l.finish(switches, start);
    ASSERT_EQ(record.switches.size(), 3u);
    EXPECT_EQ(record.switches[0].at_ms, 0);  // before the call's start
    EXPECT_EQ(record.switches[0].ms, std::nullopt);  // no stt figures on a fallback
    // 1500 ms and 999 µs after the start: the part below a millisecond is cut off, not rounded up.
    EXPECT_EQ(record.switches[1].at_ms, 1500);
    EXPECT_EQ(record.switches[1].ms, std::nullopt);
    // Both llm fallback figures, 700 and 900, go as their average to the later llm switch, so the
    // switch to anthropic above has none. They stay out of llm_ms, which keeps the primary's 400.
    EXPECT_EQ(record.switches[2].ms, 800u);
    EXPECT_EQ(record.switches[2].to.provider, "local_openai");
    EXPECT_EQ(record.switches[2].cause, "cauza");
    EXPECT_EQ(record.llm_ms, 400u);
}

}  // namespace
}  // namespace vortell::providers
