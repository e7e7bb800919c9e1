/*
 * Checks how the agent tuning records read and write JSON: defaults filled in for absent keys,
 * messages for refused values, and the differences between written text and an in-memory value.
 * The macros assemble the long default texts from shared pieces, and the golden cases compare
 * against them. The plain tests then look at the same defaults from the C++ side, at partly filled
 * nested records, and at repeated keys, which are treated differently in raw text and in parsed
 * input. Changing a default therefore usually means changing a macro here too.
 */
#include <gtest/gtest.h>

#include <bit>

#include "models/agent_advanced.h"
#include "models/agent_json_support.h"

namespace vortell::models {
namespace {

using testing::bad;
using testing::ok;

// Everything that follows `greeting_barge` in a default ConversationTuning, including the closing
// brace but no opening one. A case can thus put its own `greeting_barge` in front, as the
// `after_start` case does. The pieces are adjacent string literals, which the compiler joins into
// one, so the commas between keys must sit inside them.
#define CONVERSATION_AFTER_BARGE                                                                  \
    R"("fillers_for_tools":true,"fillers_for_replies":true,)"                                     \
    R"("filler_after_ms":2000,"filler_phrases":["Un moment…","Imediat…","Da, o clipă…"],)"        \
    R"("tool_filler_phrases":["Verific acum…","Mă uit imediat…","O secundă, verific…"],)"         \
    R"("typing_sound":true,"dictation_patience":"normal","search_preamble":{"mode":"flexible",)"  \
    R"("phrases":[]},"places_preamble":{"mode":"silent","phrases":[]}})"

#define CONVERSATION_DEFAULT R"({"greeting_barge":"always",)" CONVERSATION_AFTER_BARGE

// `middle` has to be a string literal holding `filler_after_ms` and `filler_phrases`, in that
// order and with a comma at the end, because the text after it goes straight on with
// `tool_filler_phrases`.
#define CONVERSATION_WITH(middle)                                                                 \
    R"({"greeting_barge":"always","fillers_for_tools":true,"fillers_for_replies":true,)" middle   \
    R"("tool_filler_phrases":["Verific acum…","Mă uit imediat…","O secundă, verific…"],)"         \
    R"("typing_sound":true,"dictation_patience":"normal","search_preamble":{"mode":"flexible",)"  \
    R"("phrases":[]},"places_preamble":{"mode":"silent","phrases":[]}})"

// Opens the object and stops after the comma behind `transfer_enabled`, so whatever follows must
// begin with the next key, `transfer_number`.
#define ADVANCED_HEAD                                                                             \
    R"({"vad_sensitivity":0.6,"vad_custom":false,"max_duration_s":3600,"silence_timeout_s":300,)"  \
    R"("goodbye_message":"","interruptible":true,"caller_speaks_first":false,)"                   \
    R"("agent_can_hangup":true,"transfer_enabled":false,)"

// Nests CONVERSATION_DEFAULT, so a new conversation default reaches this text without a second
// edit. Fields with no value are written as null, not left out: `transfer_number`, `ambient_sound`
// and `opening`. Whole floats keep their decimal, as in `1.0` and `0.0`.
#define ADVANCED_DEFAULT                                                                          \
    ADVANCED_HEAD R"("transfer_number":null,"voicemail_detection":false,"dtmf_enabled":false,)"   \
    R"("response_delay":false,"inactivity_prompt":true,"noise_reduction":false,)"                 \
    R"("stt_tuning":{"vocabulary":[],"denoise":false},"ambient_sound":null,"opening":null,)"      \
    R"("greeting_morning_until":"10:00","greeting_day_until":"18:00",)"                           \
    R"("caller_memory":{"enabled":true,"window_hours":24,"scope":"agent","max_calls":5},)"        \
    R"("place_lookup":false,"inactivity_after_s":10,"llm_temperature":0.0,)"                      \
    R"("conversation":)" CONVERSATION_DEFAULT                                                     \
    R"(,"hangup_when":"","closing_phrases":[],"tts_speed":1.0})"

// The conversation, recognition and advanced cases all run through this suite; the instantiation
// prefix keeps their test names apart.
class TuningJson : public testing::Golden {};
TEST_P(TuningJson, ReadsAndWritesBack) { GetParam().check(GetParam()); }

// Given values win over defaults even when they look empty: `filler_after_ms` 0 does not turn into
// 2000, and an empty `filler_phrases` does not bring back the built-in phrases. An enumeration may
// also arrive as a one-key object with a null content, so `{"after_start":null}` reads as
// `after_start` and is written back as the plain string.
INSTANTIATE_TEST_SUITE_P(
    Conversation, TuningJson,
    ::testing::Values(
        ok<ConversationTuning>("{}", CONVERSATION_DEFAULT),
        ok<ConversationTuning>("[]", CONVERSATION_DEFAULT),
        // Only places_preamble absent: its own default (silent), not ToolPreamble's.
        ok<ConversationTuning>(
            R"({"greeting_barge":"never","fillers_for_tools":false,"fillers_for_replies":false,"filler_after_ms":0,"filler_phrases":[],"tool_filler_phrases":["x"],"typing_sound":false,"dictation_patience":"high","search_preamble":{"mode":"exact","phrases":["Caut…"]}})",
            R"({"greeting_barge":"never","fillers_for_tools":false,"fillers_for_replies":false,"filler_after_ms":0,"filler_phrases":[],"tool_filler_phrases":["x"],"typing_sound":false,"dictation_patience":"high","search_preamble":{"mode":"exact","phrases":["Caut…"]},"places_preamble":{"mode":"silent","phrases":[]}})"),
        ok<ConversationTuning>(R"({"filler_after_ms":4294967295,"filler_phrases":["", "a", "a"]})",
                               CONVERSATION_WITH(R"("filler_after_ms":4294967295,"filler_phrases":["","a","a"],)")),
        ok<ConversationTuning>(R"({"greeting_barge":{"after_start":null}})",
                               R"({"greeting_barge":"after_start",)" CONVERSATION_AFTER_BARGE),
        bad<ConversationTuning>(R"({"filler_after_ms":-1})", "invalid value: integer `-1`, expected u32"),
        bad<ConversationTuning>(R"({"filler_after_ms":4294967296})",
                                "invalid value: integer `4294967296`, expected u32"),
        bad<ConversationTuning>(R"({"filler_after_ms":2000.5})",
                                "invalid type: floating point `2000.5`, expected u32"),
        bad<ConversationTuning>(R"({"filler_after_ms":"2000"})",
                                "invalid type: string \"2000\", expected u32"),
        bad<ConversationTuning>(R"({"fillers_for_replies":null})", "invalid type: null, expected a boolean"),
        bad<ConversationTuning>(R"({"greeting_barge":"Always"})",
                                "unknown variant `Always`, expected one of `always`, `after_start`, `never`"),
        bad<ConversationTuning>(R"({"dictation_patience":"low"})",
                                "unknown variant `low`, expected one of `off`, `normal`, `high`"),
        bad<ConversationTuning>(R"({"places_preamble":null})",
                                "invalid type: null, expected struct ToolPreamble"),
        bad<ConversationTuning>(R"({"typing_sound":true,"typing_sound":false})",
                                "duplicate field `typing_sound`")));

// A term inside `vocabulary` may be an object or an array, so `["Vortell",2.5]` is text plus
// boost. `["x"]` passes because boost may be absent, but `[]` fails as text has no default. The
// integer 3 is accepted for the f32 and comes back as `3.0`. Blank text is kept, and a bare string
// is not a term.
INSTANTIATE_TEST_SUITE_P(
    Recognition, TuningJson,
    ::testing::Values(
        ok<SttTuning>("{}", R"({"vocabulary":[],"denoise":false})"),
        ok<SttTuning>(R"({"vocabulary":[{"text":"Cluj-Napoca"},["Vortell",2.5],{"text":"  ","boost":0.1}],"denoise":true})",
                      R"({"vocabulary":[{"text":"Cluj-Napoca","boost":null},{"text":"Vortell","boost":2.5},{"text":"  ","boost":0.1}],"denoise":true})"),
        bad<SttTuning>(R"({"vocabulary":null})", "invalid type: null, expected a sequence"),
        bad<SttTuning>(R"({"denoise":null})", "invalid type: null, expected a boolean"),
        bad<SttTuning>(R"({"vocabulary":["Cluj"]})", "invalid type: string \"Cluj\", expected struct SttTerm"),
        ok<SttTerm>(R"({"text":"Iași","boost":null})", R"({"text":"Iași","boost":null})"),
        ok<SttTerm>(R"({"text":"x","boost":3})", R"({"text":"x","boost":3.0})"),
        ok<SttTerm>(R"(["x"])", R"({"text":"x","boost":null})"),
        bad<SttTerm>(R"({"boost":1.5})", "missing field `text`"),
        bad<SttTerm>(R"({"text":"x","boost":"1.5"})", "invalid type: string \"1.5\", expected f32"),
        bad<SttTerm>("[]", "invalid length 0, expected struct SttTerm with 2 elements")));

// Null is accepted for `opening`, `transfer_number` and `ambient_sound`, and refused for plain
// fields such as `tts_speed`. The value 0.6000000238418579 is the f32 nearest to 0.6 written as an
// f64, so it reads to the same float and comes back as `0.6`. In the duplicate case the first
// value, -1, is itself invalid, yet the message is about the repeated key: repetition is noticed
// before the value is converted. Messages from nested records carry no path to the field.
INSTANTIATE_TEST_SUITE_P(
    Advanced, TuningJson,
    ::testing::Values(
        ok<AgentAdvanced>("{}", ADVANCED_DEFAULT),
        ok<AgentAdvanced>("[]", ADVANCED_DEFAULT),
        ok<AgentAdvanced>(R"({"opening":null,"transfer_number":null,"ambient_sound":null})", ADVANCED_DEFAULT),
        // Keys of other records stored in the same object are skipped.
        ok<AgentAdvanced>(R"({"fallbacks":{"llm":null},"after_call":{"enabled":true},"multilingual":true})",
                          ADVANCED_DEFAULT),
        ok<AgentAdvanced>(R"({"tts_speed":1,"vad_sensitivity":0.6000000238418579,"llm_temperature":0})",
                          ADVANCED_DEFAULT),
        bad<AgentAdvanced>(R"({"opening":"Fixed"})",
                           "unknown variant `Fixed`, expected one of `generated`, `fixed`, `caller_first`"),
        bad<AgentAdvanced>(R"({"max_duration_s":-1})", "invalid value: integer `-1`, expected u32"),
        bad<AgentAdvanced>(R"({"max_duration_s":3600.5})",
                           "invalid type: floating point `3600.5`, expected u32"),
        bad<AgentAdvanced>(R"({"max_duration_s":4294967296})",
                           "invalid value: integer `4294967296`, expected u32"),
        bad<AgentAdvanced>(R"({"interruptible":null})", "invalid type: null, expected a boolean"),
        bad<AgentAdvanced>(R"({"tts_speed":null})", "invalid type: null, expected f32"),
        bad<AgentAdvanced>(R"({"caller_memory":{"scope":"agents"}})",
                           "unknown variant `agents`, expected one of `agent`, `all`"),
        bad<AgentAdvanced>(R"({"caller_memory":null})", "invalid type: null, expected struct CallerMemory"),
        bad<AgentAdvanced>(R"({"conversation":{"filler_phrases":["a",1]}})",
                           "invalid type: integer `1`, expected a string"),
        bad<AgentAdvanced>(R"({"max_duration_s":-1,"max_duration_s":60})", "duplicate field `max_duration_s`"),
        ok<CallerMemory>(R"({"scope":"all"})", R"({"enabled":true,"window_hours":24,"scope":"all","max_calls":5})"),
        ok<CallerMemory>(R"([false,1])", R"({"enabled":false,"window_hours":1,"scope":"agent","max_calls":5})"),
        bad<CallerMemory>(R"({"max_calls":null})", "invalid type: null, expected u32")));

TEST(AgentAdvanced, DefaultsAreTheDocumentedOnes) {
    const AgentAdvanced a;
    // Compares bits, not values, so a default that is merely close to 0.6 does not pass.
    // 0x3F19999A is the f32 nearest to 0.6: exponent 2^-1 times a fraction of about 1.2.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.vad_sensitivity), 0x3F19999Au);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.tts_speed), 0x3F800000u);
    // An ordinary comparison would also accept negative zero, which would be written as `-0.0`;
    // the bit pattern 0 admits only positive zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.llm_temperature), 0u);
    // Ties the defaults to builtin_filler_list instead of repeating the phrases. The first
    // argument separates the lists: false for `filler_phrases`, true for `tool_filler_phrases`.
    EXPECT_EQ(a.conversation.filler_phrases, builtin_filler_list(false, 0));
    EXPECT_EQ(a.conversation.tool_filler_phrases, builtin_filler_list(true, 0));
    // The two preambles share a type but not a default: search takes that of ToolPreamble, places
    // must be set to silent by ConversationTuning itself.
    EXPECT_EQ(a.conversation.places_preamble.mode, PreambleMode::silent);
    EXPECT_EQ(a.conversation.search_preamble, ToolPreamble{});
}

// Naming one key of a nested object must leave its siblings at the defaults of that nested record.
// `{"scope":"all"}` therefore gives enabled true, 24 hours and 5 calls alongside the new scope.
TEST(AgentAdvanced, PartialNestedRecordsFillTheirOwnDefaults) {
    auto a = json::from_text<AgentAdvanced>(
        R"({"caller_memory":{"scope":"all"},"conversation":{"typing_sound":false},"transfer_number":"+40700000123","opening":"fixed"})");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->caller_memory, (CallerMemory{true, 24, MemoryScope::all, 5}));
    ConversationTuning expected;
    expected.typing_sound = false;
    EXPECT_EQ(a->conversation, expected);
    // An empty optional never equals a value, so this and the next check also prove that the field
    // is set.
    EXPECT_EQ(a->transfer_number, "+40700000123");
    EXPECT_EQ(a->opening, OpeningMode::fixed);
}

// The agent store writes the record through an in-memory value: keys in byte order, floats as
// the f64 of the same value. Both texts read back to the same record.
TEST(AgentAdvanced, InMemoryFormSortsKeysAndWidensFloats) {
    AgentAdvanced a;
    // 1.1 has no exact f32, which makes the widening visible: 1.100000023841858 in the in-memory
    // form against `1.1` in the text form. The default 1.0 would look alike in both.
    a.tts_speed = 1.1f;
    const auto text = json::to_value(a).dump();
    // The prefix reaches into `caller_memory` and `conversation` to show that nested objects are
    // sorted too: `max_calls` comes before `scope` and `window_hours`.
    EXPECT_TRUE(text.starts_with(R"({"agent_can_hangup":true,"ambient_sound":null,"caller_memory":{"enabled":true,"max_calls":5,"scope":"agent","window_hours":24},"caller_speaks_first":false,"closing_phrases":[],"conversation":{"dictation_patience":"normal",)"))
        << text;
    // Ends with the closing brace, so the match also proves that `voicemail_detection` is the last
    // key. In the text form below, that place belongs to `tts_speed`.
    EXPECT_NE(text.find(R"("tts_speed":1.100000023841858,"vad_custom":false,"vad_sensitivity":0.6000000238418579,"voicemail_detection":false})"),
              std::string::npos)
        << text;
    EXPECT_NE(json::to_text(a).find(R"("tts_speed":1.1})"), std::string::npos);
    auto back = json::from_text<AgentAdvanced>(text);
    ASSERT_TRUE(back);
    // Holds for the floats because a widened f32 narrows back to exactly the same f32.
    EXPECT_EQ(*back, a);
}

// Text read is strict about repeated keys; an already parsed command argument keeps the last.
TEST(AgentAdvanced, RepeatedKeyFailsFromTextButLastWinsWhenParsed) {
    // The invalid -1 stands first on purpose: once the text is parsed it has been replaced by 60,
    // so it is never converted and cannot cause an error.
    const char* text = R"({"max_duration_s":-1,"max_duration_s":60})";
    EXPECT_FALSE(json::from_text<AgentAdvanced>(text));
    auto parsed = testing::read_parsed<AgentAdvanced>(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->max_duration_s, 60u);
    // The reverse order shows that the last value is taken, not the first one that fits: 60 is
    // lost and -1 fails.
    auto last_bad = testing::read_parsed<AgentAdvanced>(R"({"max_duration_s":60,"max_duration_s":-1})");
    ASSERT_FALSE(last_bad);
    EXPECT_EQ(last_bad.error().message, "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace vortell::models
