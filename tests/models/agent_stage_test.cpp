/*
 * Checks how stage settings and fallbacks are read from JSON and written back, and which names the
 * pipeline stages go by. The two table suites run text through the strict readers and expect
 * either the rewritten record or an exact error. stored_fallbacks is tested apart because it is
 * lenient: faults that the strict reader reports, such as a stage without a model, become an empty
 * StageFallbacks there.
 */
#include "models/stage.h"

#include <gtest/gtest.h>

#include "models/agent_json_support.h"

namespace vortell::models {
namespace {

using testing::bad;
using testing::ok;

// Both suites below share this fixture, since each case brings the check for its own record type.
class StageJson : public testing::Golden {};
TEST_P(StageJson, ReadsAndWritesBack) { GetParam().check(GetParam()); }

// Voice is the one optional field: an array of three leaves it null, and an array of two is too
// short. An empty voice stays "" and does not turn into null. The kind may also be given as an
// object with a single key, so {"local":null} reads the same as "local" and is written back in the
// short form. An extra key is skipped, while a repeated one fails.
INSTANTIATE_TEST_SUITE_P(
    StageConfigs, StageJson,
    ::testing::Values(
        ok<StageConfig>(R"({"kind":"cloud","provider":"openai","model":"gpt-4o-mini"})",
                        R"({"kind":"cloud","provider":"openai","model":"gpt-4o-mini","voice":null})"),
        ok<StageConfig>(R"({"voice":"","model":"m","provider":"p","kind":"local"})",
                        R"({"kind":"local","provider":"p","model":"m","voice":""})"),
        ok<StageConfig>(R"({"kind":"cloud","provider":"","model":"","voice":null,"extra":[1]})",
                        R"({"kind":"cloud","provider":"","model":"","voice":null})"),
        ok<StageConfig>(R"(["local","piper","ro_RO-mihai"])",
                        R"({"kind":"local","provider":"piper","model":"ro_RO-mihai","voice":null})"),
        ok<StageConfig>(R"(["cloud","elevenlabs","flash","v1"])",
                        R"({"kind":"cloud","provider":"elevenlabs","model":"flash","voice":"v1"})"),
        ok<StageConfig>(R"({"kind":{"local":null},"provider":"p","model":"m"})",
                        R"({"kind":"local","provider":"p","model":"m","voice":null})"),
        bad<StageConfig>(R"({"kind":"Cloud","provider":"p","model":"m"})",
                         "unknown variant `Cloud`, expected one of `cloud`, `local`"),
        bad<StageConfig>(R"({"kind":"cloud","provider":"p"})", "missing field `model`"),
        bad<StageConfig>(R"({})", "missing field `kind`"),
        bad<StageConfig>(R"({"kind":"cloud","provider":null,"model":"m"})",
                         "invalid type: null, expected a string"),
        bad<StageConfig>(R"({"kind":"cloud","provider":"p","model":"m","voice":3})",
                         "invalid type: integer `3`, expected a string"),
        bad<StageConfig>(R"({"kind":"cloud","provider":"p","provider":"q","model":"m"})",
                         "duplicate field `provider`"),
        bad<StageConfig>(R"(["cloud","p"])",
                         "invalid length 2, expected struct StageConfig with 4 elements"),
        bad<StageConfig>(R"(["cloud","p","m","v",1])",
                         "invalid length 5, expected struct StageConfig with at most 4 elements"),
        bad<StageConfig>(R"("cloud")", "invalid type: string \"cloud\", expected struct StageConfig")));

// Each slot may be null or absent, so arrays of up to three elements are accepted and [null,{...}]
// fills llm by position. A slot that is given must hold a complete stage, so one without a model
// fails the whole record.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, StageJson,
    ::testing::Values(
        ok<StageFallbacks>("{}", R"({"stt":null,"llm":null,"tts":null})"),
        ok<StageFallbacks>(R"({"llm":null})", R"({"stt":null,"llm":null,"tts":null})"),
        ok<StageFallbacks>("[]", R"({"stt":null,"llm":null,"tts":null})"),
        ok<StageFallbacks>(R"([null,{"kind":"local","provider":"ollama","model":"qwen"}])",
                           R"({"stt":null,"llm":{"kind":"local","provider":"ollama","model":"qwen","voice":null},"tts":null})"),
        ok<StageFallbacks>(R"({"tts":{"kind":"cloud","provider":"azure","model":"neural","voice":"ro-RO-EmilNeural"}})",
                           R"({"stt":null,"llm":null,"tts":{"kind":"cloud","provider":"azure","model":"neural","voice":"ro-RO-EmilNeural"}})"),
        bad<StageFallbacks>(R"({"stt":{"kind":"cloud","provider":"deepgram"}})", "missing field `model`"),
        bad<StageFallbacks>(R"([null,null,null,null])",
                            "invalid length 4, expected struct StageFallbacks with at most 3 elements")));

// The names are matched by exact case, so the label "STT" used in messages cannot be read back as
// a stage.
TEST(PipelineStage, ReadsOnlyTheLowerCaseNames) {
    EXPECT_EQ(json::from_text<PipelineStage>(R"("tts")"), PipelineStage::tts);
    auto upper = json::from_text<PipelineStage>(R"("STT")");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message, "unknown variant `STT`, expected one of `stt`, `llm`, `tts`");
    EXPECT_EQ(json::to_text(PipelineStage::llm), R"("llm")");
}

// The three arrays run in parallel with the enumerators, so one index ties a stage to both of its
// names. Log names and labels differ only in case ("Stt" and "STT"), which makes them easy to mix
// up.
TEST(PipelineStage, NamesForLogsAndMessages) {
    const PipelineStage stages[] = {PipelineStage::stt, PipelineStage::llm, PipelineStage::tts};
    const char* logs[] = {"Stt", "Llm", "Tts"};
    const char* labels[] = {"STT", "LLM", "TTS"};
    for (int i = 0; i < 3; ++i) {
        // The numeric values are pinned as well: stt is 0, llm is 1 and tts is 2, so reordering
        // the enumerators fails here.
        EXPECT_EQ(static_cast<int>(stages[i]), i);
        EXPECT_EQ(stage_log_name(stages[i]), logs[i]);
        EXPECT_EQ(stage_label(stages[i]), labels[i]);
    }
}

TEST(StoredFallbacks, UnreadableValuesGiveNoFallbacks) {
    // These rows all parse as JSON but hold no usable fallbacks: the key is absent, its value is
    // not an object, a nested stage is incomplete or misspelled, or the column itself is an array.
    const char* none[] = {
        R"({"vad_custom":true})",
        R"({"fallbacks":null})",
        R"({"fallbacks":"openai"})",
        R"({"fallbacks":{"llm":{"kind":"cloud","provider":"openai"}}})",
        R"({"fallbacks":{"tts":{"kind":"Cloud","provider":"p","model":"m"}}})",
        R"([])",
    };
    for (const char* text : none) {
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(stored_fallbacks(*v), StageFallbacks{}) << text;
    }
    // The readable case includes an "after_call" sibling, which must not disturb the lookup of the
    // fallbacks.
    auto v = json::parse(
        R"({"after_call":{"enabled":true},"fallbacks":{"llm":{"kind":"cloud","model":"m","provider":"p","voice":null}}})");
    ASSERT_TRUE(v);
    const auto f = stored_fallbacks(*v);
    ASSERT_TRUE(f.llm);
    EXPECT_EQ(f.llm->provider, "p");
    // Access by stage must give the same value as the member of that name, so callers can use
    // either.
    EXPECT_EQ(f.of(PipelineStage::llm), f.llm);
    EXPECT_FALSE(f.stt || f.tts);
}

// The in-memory form sorts keys at both levels: llm comes before stt, and model before provider.
// The written form keeps the declared order, so the two texts must not be compared with each
// other.
TEST(StageFallbacks, InMemoryFormSortsKeys) {
    StageFallbacks f;
    f.tts = StageConfig{StageKind::cloud, "p", "m", "v"};
    EXPECT_EQ(json::to_value(f).dump(),
              R"({"llm":null,"stt":null,"tts":{"kind":"cloud","model":"m","provider":"p","voice":"v"}})");
}

}  // namespace
}  // namespace vortell::models
