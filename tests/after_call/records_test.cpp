// The JSON forms of the after-call records: keys, order, nulls, defaults and the reader's
// refusals, as the front end and the store rely on them.
#include <gtest/gtest.h>

#include "after_call/check.h"
#include "after_call/history_types.h"
#include "after_call/records.h"
#include "after_call/statuses.h"
#include "core/i18n.h"
#include "models/agent_json_support.h"

namespace vortell::after_call {
namespace {

using models::testing::bad;
using models::testing::ok;

// Each parameter carries its own check function, so one suite can test records of different types:
// ok reads a text and compares what is written back, bad expects the reader to refuse with the
// given message.
class RecordsJson : public models::testing::Golden {};
TEST_P(RecordsJson, ReadsAndWritesBack) { GetParam().check(GetParam()); }

// These are macros and not constants because adjacent string literals join at compile time, which
// lets the detail cases further down build one JSON text around them. Here "parameters" is text
// that happens to hold JSON, not a nested object.
#define TOOL R"({"server_name":"CRM","tool":"add","description":"Adds.","parameters":"{}"})"
// The shortest step the reader accepts; STEP_OUT is the same step written back, with result,
// finished_at and round added as null in their fixed places.
#define STEP_MIN R"({"idx":0,"server_name":"","tool":"t","args":"{}","status":"dry","started_at":5})"
#define STEP_OUT R"({"idx":0,"server_name":"","tool":"t","args":"{}","status":"dry","result":null,"started_at":5,"finished_at":null,"round":null})"
// What a round looks like after being read without its end, reasoning, token counts and error:
// each of them is written as null.
#define ROUND_OUT R"({"idx":1,"started_at":2,"finished_at":null,"text":"","reasoning":null,"reasoning_hidden":true,"input_tokens":null,"output_tokens":null,"error":null})"
// Leaves out the eight optional members. ITEM_OUT shows where each one is written, so a new
// optional member changes ITEM_OUT but not this text.
#define ITEM_MIN R"({"call_id":"c1","run":1,"status":"done","dry":false,"created_at":9,"call_source":"sip","call_started_at":1,"outcome":"o","tools_called":0,"failed":false,"warnings":[]})"
#define ITEM_OUT R"({"call_id":"c1","run":1,"status":"done","skip_reason":null,"dry":false,"created_at":9,"duration_ms":null,"provider":null,"model":null,"cost_usd":null,"caller":null,"call_source":"sip","call_started_at":1,"call_duration_ms":null,"outcome":"o","tools_called":0,"failed":false,"warnings":[],"queue_position":null})"

// Beyond the plain cases: a record may also come as an array, read by position; an unknown key
// such as "extra" is ignored and not written back, while a repeated key is refused; and
// reasoning_hidden has no default, so a round without it is an error and not a silent false.
INSTANTIATE_TEST_SUITE_P(
    Journal, RecordsJson,
    ::testing::Values(
        ok<AfterCallToolInfo>(TOOL, TOOL),
        ok<AfterCallToolInfo>(R"(["CRM","add","Adds.","{}"])", TOOL),
        bad<AfterCallToolInfo>(R"({"server_name":"CRM","tool":"add","description":"Adds."})", "missing field `parameters`"),
        bad<AfterCallToolInfo>(R"({"server_name":"","tool":"t","description":"","parameters":{"type":"object"}})",
                               "invalid type: map, expected a string"),
        // Optional step members may be missing; `args` may not, and must be text.
        ok<AfterCallStep>(STEP_MIN, STEP_OUT),
        ok<AfterCallStep>(R"({"idx":3,"server_name":"S","tool":"t","args":"{\"a\":1}","status":"succeeded","result":"ok","started_at":5,"finished_at":7,"round":2,"extra":1})",
                          R"({"idx":3,"server_name":"S","tool":"t","args":"{\"a\":1}","status":"succeeded","result":"ok","started_at":5,"finished_at":7,"round":2})"),
        bad<AfterCallStep>(R"({"idx":0,"server_name":"","tool":"t","status":"dry","started_at":5})", "missing field `args`"),
        bad<AfterCallStep>(R"({"idx":0,"server_name":"","tool":"t","args":{},"status":"dry","started_at":5})",
                           "invalid type: map, expected a string"),
        bad<AfterCallStep>(R"({"idx":0,"server_name":"","tool":"t","args":"{}","status":"Dry","started_at":5})",
                           "unknown variant `Dry`, expected one of `running`, `succeeded`, `failed`, `refused`, `unknown`, `dry`"),
        bad<AfterCallStep>(R"({"idx":0,"idx":1,"server_name":"","tool":"t","args":"{}","status":"dry","started_at":5})",
                           "duplicate field `idx`"),
        ok<AfterCallRound>(R"({"idx":1,"started_at":2,"text":"","reasoning_hidden":true})", ROUND_OUT),
        bad<AfterCallRound>(R"({"idx":1,"started_at":2,"text":""})", "missing field `reasoning_hidden`")));

// The reader accepts a limit of 0 and keeps it, since bringing it into range is left to the query.
// A missing "after" means the first page. The limit "minutes" is refused here, whereas the same
// text in the stored column reads as no limit.
INSTANTIATE_TEST_SUITE_P(
    History, RecordsJson,
    ::testing::Values(
        ok<AfterCallHistoryItem>(ITEM_MIN, ITEM_OUT),
        ok<AfterCallHistoryQuery>(R"({"agent_id":"a","filter":"no_action","search":"","limit":0})",
                                  R"({"agent_id":"a","filter":"no_action","search":"","after":null,"limit":0})"),
        ok<AfterCallHistoryQuery>(R"(["a","failed","ș",{"created_at":5,"call_id":"c","run":2},10])",
                                  R"({"agent_id":"a","filter":"failed","search":"ș","after":{"created_at":5,"call_id":"c","run":2},"limit":10})"),
        bad<AfterCallHistoryQuery>(R"({"agent_id":"a","filter":"tools","search":"","limit":1})",
                                   "unknown variant `tools`, expected one of `all`, `acted`, `no_action`, `failed`"),
        bad<AfterCallHistoryQuery>(R"({"agent_id":"a","filter":"all","limit":1})", "missing field `search`"),
        bad<AfterCallCursor>(R"({"created_at":5,"call_id":"c"})", "missing field `run`"),
        // A detail comes back from the front end: optional members may be missing.
        ok<AfterCallRunDetail>(R"({"item":)" ITEM_MIN R"(,"probe":false,"tools":[],"rounds":[],"steps":[)" STEP_MIN R"(]})",
                               R"({"item":)" ITEM_OUT R"(,"probe":false,"answer":null,"error":null,"instructions":null,"tools":[],"prompt_system":null,"prompt_user":null,"rounds":[],"steps":[)" STEP_OUT R"(],"limit_hit":null,"input_tokens":null,"output_tokens":null,"started_at":null,"finished_at":null})"),
        bad<AfterCallRunDetail>(R"({"item":)" ITEM_MIN R"(,"probe":false,"tools":[],"rounds":[]})", "missing field `steps`"),
        bad<AfterCallRunDetail>(R"({"item":)" ITEM_MIN R"(,"probe":false,"tools":[],"rounds":[],"steps":[],"limit_hit":"minutes"})",
                                "unknown variant `minutes`, expected one of `rounds`, `tools`, `time`")));

TEST(RecordsJson, WrittenOnlyRecordsKeepEveryKeyInOrder) {
    // A pending run: every optional member is written, as null.
    AfterCallRun pending;
    pending.call_id = "c1";
    pending.run = 1;
    // The whole text is compared, so a reordered, renamed or dropped key fails here. The adjacent
    // literals form a single line of JSON.
    EXPECT_EQ(json::to_text(pending),
              R"({"call_id":"c1","run":1,"status":"pending","dry":false,"provider":null,"model":null,"answer":null,)"
              R"("error":null,"steps":[],"started_at":null,"finished_at":null,"duration_ms":null,"cost_usd":null,)"
              R"("input_tokens":null,"output_tokens":null,"tools_offered":null,"warnings":[],"queue_position":null})");
    // Null and an empty list must stay apart in the JSON: the first says the offer was not
    // recorded, the second that there were no tools to offer.
    AfterCallRun empty_offer = pending;
    empty_offer.tools_offered = std::vector<std::string>{};
    EXPECT_NE(json::to_text(empty_offer).find(R"("tools_offered":[])"), std::string::npos);

    EXPECT_EQ(json::to_text(AfterCallSummary{}), R"({"total":0,"last_at":null,"last_status":null,"last_failed":false})");
    AfterCallCheck check;
    // Filled by position: id, name, state, ticked count, offered, missing, problem.
    check.servers.push_back(AfterCallServerCheck{"s1", "", AfterCallServerState::none_ticked, 0, {}, {}, std::nullopt});
    EXPECT_EQ(json::to_text(check),
              R"({"servers":[{"server_id":"s1","server_name":"","state":"none_ticked","ticked":0,"offered":[],)"
              R"("missing":[],"problem":null}],"usable":0,"warning":null})");
    // Without a further page the cursor is written as null and not left out.
    EXPECT_EQ(json::to_text(AfterCallHistoryPage{}), R"({"items":[],"next":null,"total":0})");
}

TEST(RecordsJson, ProbeRequestNeedsBothKeys) {
    models::AgentInput draft;
    // The draft is produced by the writer itself, so it reads back without complaint and the error
    // can only be about the call id.
    draft.name = "A";
    auto missing = json::from_text<AfterCallProbeRequest>(R"({"draft":)" + json::to_text(draft) + "}");
    // ASSERT, because the next line reads the error, which exists only when the parse failed.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `call_id`");
}

// Every enumeration value round-trips through its one text (JSON and stored column alike); the
// same word with a capital letter is refused.
template <class E>
void round_trips(std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        auto value = json::enum_from_str<E>(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(json::enum_to_str(*value), text);
        std::string capital(text);
        // Shifts an ASCII small letter to its capital, "pending" to "Pending", so each text must
        // start with a letter from a to z. The cast is needed because char arithmetic yields an
        // int.
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        EXPECT_FALSE(json::enum_from_str<E>(capital)) << capital;
    }
}

TEST(Statuses, EveryValueRoundTripsAndCapitalsAreRefused) {
    round_trips<RunStatus>({"pending", "running", "done", "error", "interrupted", "skipped"});
    round_trips<StepStatus>({"running", "succeeded", "failed", "refused", "unknown", "dry"});
    round_trips<SkipReason>({"disabled", "no_instructions", "privacy", "silent", "agent_missing"});
    round_trips<RunLimit>({"rounds", "tools", "time"});
    round_trips<AfterCallServerState>({"ready", "partial", "none_ticked", "no_tools", "error", "disabled", "missing"});
    // The readable form is for display: it starts with a capital, which is just what the reader
    // refuses above, so it must not be stored or sent as a value.
    EXPECT_EQ(readable(RunStatus::interrupted), "Interrupted");
}

TEST(PreviousEffects, OneRomanianLinePerStepWithClippedTexts) {
    // English is set on purpose: the line itself stays Romanian whatever the UI language is, and
    // only the note about a clipped text follows it.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    // By position: index, server, tool, arguments, status, result, start, end, round. The index,
    // times and round do not show up in the line.
    AfterCallStep s{0, "CRM", "add", R"({"name":"Ion"})", StepStatus::succeeded, "id 7", 1, 2, 0};
    EXPECT_EQ(previous_effect_line(s), R"(- CRM · add cu {"name":"Ion"} → reușit: id 7)");
    s.status = StepStatus::unknown;
    // Without a result the line still ends in the colon and a space, with nothing after them.
    s.result.reset();
    // One character over the limit of 400, the smallest input that gets clipped: 400 are kept and
    // the note gives 401 as the total.
    s.args = std::string(401, 'x');
    EXPECT_EQ(previous_effect_line(s), "- CRM · add cu " + std::string(400, 'x') +
                                           "… (truncated: 401 characters in total, 400 kept) → rezultat necunoscut: ");
}

}  // namespace
}  // namespace vortell::after_call
