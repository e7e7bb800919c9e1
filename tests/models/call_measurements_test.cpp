/*
 * Checks that the measurement records of a call survive JSON reading and writing, and that the
 * small helpers beside them compute the right values. The parameterised suites share one path: a
 * case carries a reader, an input text and the expected outcome, the reader parses the input and
 * writes the result back, and the outcome is compared as one string that starts with "ok:" or
 * "err:". Comparing whole strings pins key order, explicit nulls and the exact wording of errors.
 * The JSON constants at the top are pieces that get joined into larger inputs. Plain tests at the
 * end call the helpers directly.
 */
#include "models/call_measurements.h"

#include <gtest/gtest.h>

#include "models/call_test_support.h"

namespace vortell::models {
namespace {

using testing::from_argument;
using testing::from_text;
using testing::ReadCase;

// The three stage texts list their keys in the order the writer uses. They are pasted into larger
// inputs that must come back byte for byte, so reordering a key here breaks the round trips.
constexpr const char* kStt =
    R"({"kind":"local","provider":"whisper","model":"small","voice":null})";
constexpr const char* kLlm =
    R"({"kind":"cloud","provider":"openai","model":"gpt-4o-mini","voice":null})";
constexpr const char* kTts =
    R"({"kind":"cloud","provider":"elevenlabs","model":"flash","voice":"Ana"})";

using testing::ok;

// Records read from the texts they are written as give back the same text.
class MeasurementRoundTrip : public ::testing::TestWithParam<ReadCase> {};
// The input is already in written form: no key is left out and none is out of order. A field that
// the reader drops or the writer renames therefore shows up as a text difference.
TEST_P(MeasurementRoundTrip, Outcome) {
    EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}

const std::string kSnapshot =
    std::string(R"({"stt":)") + kStt + R"(,"llm":)" + kLlm + R"(,"tts":)" + kTts + "}";
// The two switches differ on purpose: the first has a null "ms" and the second has 640, so both
// states of that optional value pass through the reader and the writer. The null "tts_ms" does the
// same at the top level.
const std::string kLatency =
    std::string(R"({"stt_ms":310,"llm_ms":820,"tts_ms":null,"switches":[{"stage":"llm","to":)") +
    kLlm + R"(,"cause":"rate limited","at_ms":4200,"ms":null},{"stage":"tts","to":)" + kTts +
    R"(,"cause":"HTTP 500","at_ms":9000,"ms":640}]})";
const std::string kClock =
    R"({"local_time":"09:05","local_date":"2026-03-01","timezone":"Europe/Bucharest","source":"chosen","morning_until":"11:00","day_until":"18:00","greeting":"Bună dimineața","moment":"dimineață"})";
// The "at" value is larger than 4294967295, so the round trip would fail if the field were held in
// 32 bits.
const std::string kDelivery =
    R"({"at":1767225600000,"ok":false,"status_code":404,"latency_ms":120,"error":"HTTP 404: Not found"})";

// No name generator is passed, so GoogleTest numbers the cases by position. Inserting a case in
// the middle shifts the numbers of those after it, which matters when a single case is picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeasurementRoundTrip,
    ::testing::Values(
        ReadCase{"EngineSnapshot", from_text<EngineSnapshot>(), kSnapshot.c_str(), ok(kSnapshot)},
        ReadCase{"CallLatency", from_text<CallLatency>(), kLatency.c_str(), ok(kLatency)},
        ReadCase{"CallClock", from_text<CallClock>(), kClock.c_str(), ok(kClock)},
        ReadCase{"WebhookDelivery", from_text<WebhookDelivery>(), kDelivery.c_str(), ok(kDelivery)},
        ReadCase{"ExtractedField", from_text<ExtractedField>(),
                 R"({"key":"phone","label":"Telefon","value":"+40 700 000 123"})",
                 ok(R"({"key":"phone","label":"Telefon","value":"+40 700 000 123"})")}));

// Covers inputs whose written form differs from what was read, and inputs that must be refused. An
// accepted short input comes back with its absent optional values spelled out as null, so the
// expected text is often longer than the input.
class MeasurementReads : public ::testing::TestWithParam<ReadCase> {};
TEST_P(MeasurementReads, Outcome) {
    EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}

// Absent and null are different things for "switches": leaving it out gives an empty list, while
// null is refused because the field is a sequence and not an optional. The number cases sit on
// type limits: 4294967295 is read and 4294967296 is refused for u32, and 70000 is above the 65535
// that u16 can hold. A fraction such as 12.5 is refused, not cut to 12. In array form an optional
// value still needs its place: [1,null,3] is read, but [1,null] fails with length 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeasurementReads,
    ::testing::Values(
        // Defaults and absent values.
        ReadCase{"CallLatency", from_text<CallLatency>(), "{}",
                 R"(ok:{"stt_ms":null,"llm_ms":null,"tts_ms":null,"switches":[]})"},
        ReadCase{"CallLatency", from_text<CallLatency>(), R"({"stt_ms":null,"llm_ms":5})",
                 R"(ok:{"stt_ms":null,"llm_ms":5,"tts_ms":null,"switches":[]})"},
        ReadCase{"CallLatency", from_text<CallLatency>(), R"({"switches":null})",
                 "err:invalid type: null, expected a sequence"},
        ReadCase{"WebhookDelivery", from_text<WebhookDelivery>(), R"({"at":5,"ok":true})",
                 R"(ok:{"at":5,"ok":true,"status_code":null,"latency_ms":null,"error":null})"},
        ReadCase{
            "StageSwitch", from_text<StageSwitch>(),
            R"({"stage":"stt","to":["local","whisper","small"],"cause":"x","at_ms":0})",
            R"(ok:{"stage":"stt","to":{"kind":"local","provider":"whisper","model":"small","voice":null},"cause":"x","at_ms":0,"ms":null})"},
        // Required keys.
        ReadCase{"EngineSnapshot", from_text<EngineSnapshot>(),
                 (std::string(R"({"stt":)") + kStt + R"(,"llm":)" + kLlm + "}").c_str(),
                 "err:missing field `tts`"},
        ReadCase{
            "CallClock", from_text<CallClock>(),
            R"({"local_time":"09:05","local_date":"2026-03-01","timezone":"UTC","source":"fallback","morning_until":"11:00","day_until":"18:00","greeting":"Good morning"})",
            "err:missing field `moment`"},
        ReadCase{"StageSwitch", from_text<StageSwitch>(),
                 R"({"stage":"stt","to":["local","whisper","small"],"at_ms":0})",
                 "err:missing field `cause`"},
        ReadCase{"WebhookDelivery", from_text<WebhookDelivery>(), R"({"ok":true})",
                 "err:missing field `at`"},
        // Values must fit their type and range.
        ReadCase{
            "CallClock", from_text<CallClock>(),
            R"({"local_time":"09:05","local_date":"2026-03-01","timezone":"UTC","source":"Auto","morning_until":"11:00","day_until":"18:00","greeting":"Good morning","moment":"morning"})",
            "err:unknown variant `Auto`, expected one of `auto`, `chosen`, `fallback`"},
        ReadCase{"WebhookDelivery", from_text<WebhookDelivery>(),
                 R"({"at":5,"ok":false,"status_code":70000})",
                 "err:invalid value: integer `70000`, expected u16"},
        ReadCase{"WebhookDelivery", from_text<WebhookDelivery>(), R"({"at":5,"ok":"false"})",
                 "err:invalid type: string \"false\", expected a boolean"},
        ReadCase{"CallLatency", from_text<CallLatency>(), R"({"stt_ms":-1})",
                 "err:invalid value: integer `-1`, expected u32"},
        ReadCase{"CallLatency", from_text<CallLatency>(), R"({"tts_ms":12.5})",
                 "err:invalid type: floating point `12.5`, expected u32"},
        ReadCase{"CallLatency", from_text<CallLatency>(), R"({"llm_ms":4294967296})",
                 "err:invalid value: integer `4294967296`, expected u32"},
        ReadCase{"CallLatency", from_text<CallLatency>(), R"({"llm_ms":4294967295})",
                 R"(ok:{"stt_ms":null,"llm_ms":4294967295,"tts_ms":null,"switches":[]})"},
        // A nested record that fails fails the whole read.
        ReadCase{"CallLatency", from_text<CallLatency>(),
                 R"({"switches":[{"stage":"STT","to":["local","w","s"],"cause":"x","at_ms":1}]})",
                 "err:unknown variant `STT`, expected one of `stt`, `llm`, `tts`"},
        // Array forms: every value present except the trailing switches of CallLatency.
        ReadCase{"CallLatency", from_text<CallLatency>(), "[1,null,3]",
                 R"(ok:{"stt_ms":1,"llm_ms":null,"tts_ms":3,"switches":[]})"},
        ReadCase{"CallLatency", from_text<CallLatency>(), "[1,null]",
                 "err:invalid length 2, expected struct CallLatency with 4 elements"},
        ReadCase{"WebhookDelivery", from_text<WebhookDelivery>(), "[5,true,null,null]",
                 "err:invalid length 4, expected struct WebhookDelivery with 5 elements"},
        ReadCase{"ExtractedField", from_text<ExtractedField>(), R"(["k","l","v","x"])",
                 "err:invalid length 4, expected struct ExtractedField with at most 3 elements"},
        // Repeated keys: stored text fails, a parsed argument keeps the last value.
        ReadCase{"WebhookDelivery", from_text<WebhookDelivery>(), R"({"at":1,"ok":true,"at":2})",
                 "err:duplicate field `at`"},
        ReadCase{"WebhookDelivery", from_argument<WebhookDelivery>(),
                 R"({"at":1,"ok":true,"at":2})",
                 R"(ok:{"at":2,"ok":true,"status_code":null,"latency_ms":null,"error":null})"},
        ReadCase{
            "CallLatency", from_text<CallLatency>(),
            R"({"switches":[{"stage":"stt","stage":"llm","to":["local","w","s"],"cause":"x","at_ms":1}]})",
            "err:duplicate field `stage`"}));

TEST(CallMeasurements, EngineSnapshotNamesItsStages) {
    auto s = json::from_text<EngineSnapshot>(kSnapshot);
    // The assertion ends the test when the read failed, which has to happen before s is
    // dereferenced below. The streamed message is evaluated only on that failing path.
    ASSERT_TRUE(s) << s.error().message;
    // Each stage has a different provider or voice, so a lookup that mixed up two stages would
    // return a visibly wrong value.
    EXPECT_EQ(s->of(PipelineStage::stt).provider, "whisper");
    EXPECT_EQ(s->of(PipelineStage::llm).provider, "openai");
    // The voice is optional, and an empty optional never equals a plain value, so this also proves
    // that the voice is present.
    EXPECT_EQ(s->of(PipelineStage::tts).voice, "Ana");
}

struct MeanCase {
    std::vector<std::uint32_t> samples;
    // Empty when there are no samples, so that "nothing measured" stays distinct from a mean of 0.
    std::optional<std::uint32_t> mean;
};
class MeanMs : public ::testing::TestWithParam<MeanCase> {};
// For 100, 101 and 101 the sum is 302, and 302 / 3 is 100.67. The expected 100 shows that the
// result is cut, not rounded to 101.
TEST_P(MeanMs, DropsTheFraction) {
    EXPECT_EQ(mean_ms(GetParam().samples), GetParam().mean);
}
// In the last case the sum is 12884901885, and a third of it is 4294967295 again. A 32-bit sum
// would wrap to 4294967293 and give 1431655764. The braces in {7} make one sample with the value
// 7, not seven zero samples.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeanMs,
    ::testing::Values(MeanCase{{100, 101, 101}, 100}, MeanCase{{}, std::nullopt}, MeanCase{{7}, 7},
                      // The sum is taken in 64 bits.
                      MeanCase{{4294967295u, 4294967295u, 4294967295u}, 4294967295u}));

TEST(WebhookDeliveryText, HttpErrorCarriesTheTrimmedStartOfTheBody) {
    EXPECT_EQ(webhook_http_error(404, "  Not found \n"), "HTTP 404: Not found");
    // The limit counts characters, not bytes. This letter takes two bytes in UTF-8, so the body is
    // 500 bytes long and the 200 letters that are kept take 400. A cut at 200 bytes would leave
    // 100 letters and fail.
    std::string body;
    for (int i = 0; i < 250; ++i) body += "\u021b";
    std::string first;
    for (int i = 0; i < 200; ++i) first += "\u021b";
    EXPECT_EQ(webhook_http_error(500, body), "HTTP 500: " + first);
    // The space after the colon stays even when the body is empty, so trimming applies to the body
    // and not to the finished message.
    EXPECT_EQ(webhook_http_error(502, ""), "HTTP 502: ");
}

TEST(CallClockTexts, GreetingsAndMomentsPerCallLanguage) {
    // The first index picks the part of the day and the argument of in() picks the language. The
    // three checks use different languages, so mixing up the two indexes would not go unnoticed.
    EXPECT_EQ(kClockGreetings[0].in(0), "Bună dimineața");
    EXPECT_EQ(kClockGreetings[1].in(3), "Buenas tardes");
    EXPECT_EQ(kClockGreetings[2].in(2), "Buonasera");
    // The lists differ in length by language, three entries for index 3 and four for index 1. A
    // position that is valid in one list may be past the end of another.
    EXPECT_EQ(clock_moments(3).size(), 3u);
    EXPECT_EQ(clock_moments(3)[0], "mañana");
    EXPECT_EQ(clock_moments(1).size(), 4u);
    EXPECT_EQ(clock_moments(1)[3], "night");
    // Any other index means Romanian.
    EXPECT_EQ(clock_moments(9)[0], "dimineață");
}

}  // namespace
}  // namespace vortell::models
