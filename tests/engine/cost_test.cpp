/*
 * Prices made-up call usage against a fixed rate table and compares the totals in dollars, then
 * tests the rate lookup by itself. A meter holds three lists, for recognition, model rounds and
 * speech, and its total takes the table as an argument, so one table serves every case. The total
 * is optional: zero means the usage costs nothing, while an empty result means that a cloud stage
 * could not be priced.
 */
#include "engine/finish/cost.h"

#include <gtest/gtest.h>

namespace vortell::engine {
namespace {

using models::PipelineStage;
using models::PriceRate;
using models::PriceUnit;
using models::StageConfig;
using models::StageKind;

StageConfig cloud(const char* provider, const char* model) { return {StageKind::cloud, provider, model, std::nullopt}; }
// The model "m" has no row in kRates, so a total of 0.0 for these stages shows that local engines
// need no rate.
StageConfig local(const char* provider) { return {StageKind::local, provider, "m", std::nullopt}; }

// The "*" rows stand before the exact "gpt-4o-mini" ones, so a lookup that took the first match
// would return 1.0 instead of 0.15. Elevenlabs has both a character and a minute price, to show
// which one is used.
const std::vector<PriceRate> kRates = {
    {"deepgram", "nova-3", PipelineStage::stt, PriceUnit::minute, 0.006},
    {"openai", "*", PipelineStage::llm, PriceUnit::input_mtok, 1.0},
    {"openai", "*", PipelineStage::llm, PriceUnit::output_mtok, 2.0},
    {"openai", "gpt-4o-mini", PipelineStage::llm, PriceUnit::input_mtok, 0.15},
    {"openai", "gpt-4o-mini", PipelineStage::llm, PriceUnit::output_mtok, 0.60},
    {"anthropic", "claude*", PipelineStage::llm, PriceUnit::input_mtok, 3.0},
    {"anthropic", "claude*", PipelineStage::llm, PriceUnit::output_mtok, 15.0},
    {"elevenlabs", "", PipelineStage::tts, PriceUnit::mchar, 30.0},
    {"elevenlabs", "", PipelineStage::tts, PriceUnit::minute, 99.0},
    {"cartesia", "sonic", PipelineStage::tts, PriceUnit::minute, 0.5},
};

TEST(CostMeter, PricesEachStage) {
    struct Case {
        const char* name;
        CostMeter meter;
        std::optional<double> expected;
    };
    // Worked totals: 90000 ms is 1.5 minutes, times 0.006 gives 0.009. A million input tokens at
    // 0.15 and half a million output tokens at 0.60 per million give 0.45. 1000 characters at 30
    // per million give 0.03, where the minute rate would give 99. One millisecond of recognition
    // is 0.0000001, which rounds to zero.
    const Case cases[] = {
        {"empty meter", {}, 0.0},
        {"local engines only",
         {{{local("whisper"), 60000}}, {{local("ollama"), std::nullopt}}, {{local("piper"), 100, 5000}}},
         0.0},
        {"speech recognition per minute", {{{cloud("deepgram", "nova-3"), 90000}}, {}, {}}, 0.009},
        {"no audio transcribed costs nothing, priced or not", {{{cloud("unknown", "x"), 0}}, {}, {}}, 0.0},
        {"exact model wins over the wildcard",
         {{}, {{cloud("openai", "gpt-4o-mini"), providers::Usage{1'000'000, 500'000}}}, {}},
         0.45},
        {"wildcard for other models", {{}, {{cloud("openai", "gpt-5"), providers::Usage{1000, 1000}}}, {}}, 0.003},
        {"a trailing asterisk is no wildcard",
         {{}, {{cloud("anthropic", "claude-sonnet"), providers::Usage{10, 10}}}, {}},
         std::nullopt},
        {"a cloud round without token counts",
         {{{cloud("deepgram", "nova-3"), 90000}}, {{cloud("openai", "gpt-5"), std::nullopt}}, {}},
         std::nullopt},
        {"the ChatGPT account costs nothing", {{}, {{cloud("chatgpt", "gpt-5"), std::nullopt}}, {}}, 0.0},
        {"speech priced per character ignores its duration", {{}, {}, {{cloud("elevenlabs", "v3"), 1000, 60000}}}, 0.03},
        {"per minute without a character price", {{}, {}, {{cloud("cartesia", "sonic"), 1000, 120000}}}, 1.0},
        {"unpriced speech", {{}, {}, {{cloud("rime", "arcana"), 10, 100}}}, std::nullopt},
        {"unpriced recognition", {{{cloud("soniox", "x"), 1}}, {}, {}}, std::nullopt},
        {"rounded to 6 decimals", {{{cloud("deepgram", "nova-3"), 1}}, {}, {}}, 0.0},
        {"two millionths are kept", {{}, {{cloud("openai", "gpt-5"), providers::Usage{0, 1}}}, {}}, 0.000002},
    };
    for (const Case& c : cases) {
        const auto got = c.meter.total(kRates);
        // Compared before the values, so that neither optional is dereferenced while empty.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.name;
        }
    }
}

TEST(CostMeter, RateLookup) {
    EXPECT_EQ(rate(kRates, cloud("openai", "gpt-4o-mini"), PipelineStage::llm, PriceUnit::output_mtok)->usd, 0.60);
    EXPECT_EQ(rate(kRates, cloud("openai", "o3"), PipelineStage::llm, PriceUnit::output_mtok)->usd, 2.0);
    EXPECT_FALSE(rate(kRates, cloud("OpenAI", "o3"), PipelineStage::llm, PriceUnit::output_mtok));  // case matters
    // The "*" stands for the model only: stage and unit must still match, and openai has no speech
    // row.
    EXPECT_FALSE(rate(kRates, cloud("openai", "o3"), PipelineStage::tts, PriceUnit::mchar));
    EXPECT_FALSE(rate({}, cloud("openai", "o3"), PipelineStage::llm, PriceUnit::input_mtok));
}

}  // namespace
}  // namespace vortell::engine
