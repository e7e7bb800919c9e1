/*
 * Checks how a call and its turns are written as JSON, and how the meta of a turn is read back.
 * One helper builds a freshly started call, and the record tests use it as it is or change the
 * fields they care about before writing. Most expectations are complete texts, so a renamed, moved
 * or missing key fails them. The meta of a turn is also read through the parameterised suite,
 * which compares an "ok:" or "err:" outcome string, and a last test writes a meta and reads it
 * back.
 */
#include "models/call.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "models/call_test_support.h"

namespace vortell::models {
namespace {

using testing::from_argument;
using testing::from_text;
using testing::ReadCase;

// A call as the store creates it when the call starts.
Call live_call() {
    Call c;
    c.id = "Xy12Ab34";
    c.agent_id = "agent-1";
    c.agent_name = "Recepție";
    c.source = CallSource::sip;
    c.direction = CallDirection::inbound;
    c.from_number = "+40700000123";
    c.to_number = "+40700000999";
    c.status = CallStatus::live;
    c.mode = EngineMode::hybrid;
    // The stages are given by position in the order stt, llm, tts. All three have the same type,
    // so swapping two of them still compiles and shows up only in the written text.
    c.engine = EngineSnapshot{{StageKind::local, "whisper", "small", std::nullopt},
                              {StageKind::cloud, "openai", "gpt-4o-mini", std::nullopt},
                              {StageKind::cloud, "elevenlabs", "flash", "Ana"}};
    c.started_at = 1767225600000;
    c.trunk = "Birou";
    return c;
}

TEST(CallRecord, LiveCallWritesEveryKeyWithNulls) {
    // Values that are not known yet are written as null and not left out, so readers find the same
    // keys in a live call and a finished one. Two fields are not optional and have real defaults:
    // "extracted" is an empty list and "after_call_failed" is false.
    EXPECT_EQ(
        json::to_text(live_call()),
        R"({"id":"Xy12Ab34","agent_id":"agent-1","agent_name":"Recepție","source":"sip","direction":"inbound",)"
        R"("from_number":"+40700000123","to_number":"+40700000999","status":"live","mode":"hybrid",)"
        R"("engine":{"stt":{"kind":"local","provider":"whisper","model":"small","voice":null},)"
        R"("llm":{"kind":"cloud","provider":"openai","model":"gpt-4o-mini","voice":null},)"
        R"("tts":{"kind":"cloud","provider":"elevenlabs","model":"flash","voice":"Ana"}},)"
        R"("started_at":1767225600000,"ended_at":null,"duration_ms":null,"cost_usd":null,)"
        R"("recording_path":null,"summary":null,"extracted":[],"error":null,"latency":null,)"
        R"("webhook_status":null,"trunk":"Birou","end_reason":null,"forwarded_from":null,)"
        R"("after_call_failed":false,"clock":null,"outcome":null,"outcome_reason":null})");
}

TEST(CallRecord, FinishedCallWritesItsNestedRecords) {
    Call c = live_call();
    // These three are set in the live call and cleared here, so the test also covers null for
    // fields that the live call writes with a value.
    c.agent_id.reset();
    c.mode.reset();
    c.engine.reset();
    c.status = CallStatus::resolved;
    c.ended_at = 1767225661500;
    // Matches the two timestamps, 1767225661500 - 1767225600000 = 61500, but it is stored on its
    // own, so a change to one of the times needs a change here too.
    c.duration_ms = 61500;
    c.cost_usd = 0.0425;
    c.recording_path = "/data/recordings/Xy12Ab34.wav";
    c.summary = "Programare confirmată.";
    c.extracted = {{"name", "Nume", "Ana Pop"}};
    // The values go by position: 310 for stt, none for llm, 95 for tts, then an empty list of
    // switches. The gap in the middle shows that a missing stage does not shift the next one.
    c.latency = CallLatency{310, std::nullopt, 95, {}};
    c.webhook_status = WebhookDelivery{1767225662000, true, 200, 87, std::nullopt};
    c.end_reason = CallEndReason::with(EndReasonKind::agent_hangup, "La revedere!");
    c.forwarded_from = "+40700000555";
    c.after_call_failed = true;
    // This source is written as "auto". The enumerator has a longer name because auto is a keyword
    // in C++, so the text cannot be taken from the enumerator's name.
    c.clock = CallClock{"09:05", "2026-01-01", "Europe/Bucharest", timezone::TzSource::automatic,
                        "11:00", "18:00",      "Bună dimineața",   "dimineață"};
    c.outcome = CallOutcome::partial;
    c.outcome_reason = "Lipsește data.";
    EXPECT_EQ(
        json::to_text(c),
        R"({"id":"Xy12Ab34","agent_id":null,"agent_name":"Recepție","source":"sip","direction":"inbound",)"
        R"("from_number":"+40700000123","to_number":"+40700000999","status":"resolved","mode":null,)"
        R"("engine":null,"started_at":1767225600000,"ended_at":1767225661500,"duration_ms":61500,)"
        R"("cost_usd":0.0425,"recording_path":"/data/recordings/Xy12Ab34.wav",)"
        R"("summary":"Programare confirmată.","extracted":[{"key":"name","label":"Nume","value":"Ana Pop"}],)"
        R"("error":null,"latency":{"stt_ms":310,"llm_ms":null,"tts_ms":95,"switches":[]},)"
        R"("webhook_status":{"at":1767225662000,"ok":true,"status_code":200,"latency_ms":87,"error":null},)"
        R"("trunk":"Birou","end_reason":{"kind":"agent_hangup","detail":"La revedere!"},)"
        R"("forwarded_from":"+40700000555","after_call_failed":true,)"
        R"("clock":{"local_time":"09:05","local_date":"2026-01-01","timezone":"Europe/Bucharest","source":"auto",)"
        R"("morning_until":"11:00","day_until":"18:00","greeting":"Bună dimineața","moment":"dimineață"},)"
        R"("outcome":"partial","outcome_reason":"Lipsește data."})");
}

TEST(CallRecord, NonFiniteCostWritesNull) {
    // JSON has no way to write NaN or infinity. The field does hold a value here, so the null must
    // come from a check on the number and not from an empty optional.
    for (double cost : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Call c = live_call();
        c.cost_usd = cost;
        // Both builders are checked, because the ordered tree and the sorted one could treat such
        // numbers differently.
        EXPECT_EQ(json::to_ordered(c)["cost_usd"], nullptr);
        EXPECT_EQ(json::to_value(c)["cost_usd"], nullptr);
    }
}

TEST(CallRecord, InMemoryValueSortsKeys) {
    // This tree orders its keys by name, unlike the written text, which starts with "id". Code
    // that needs the written order has to use the ordered form.
    const auto v = json::to_value(live_call());
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Counts the keys before looking at the first and last, since front() and back() need a list
    // that is not empty.
    ASSERT_EQ(keys.size(), 27u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "after_call_failed");
    EXPECT_EQ(keys.back(), "webhook_status");
}

TEST(CallTurn, WritesEveryKeyWithItsMeta) {
    CallTurn tool{"Xy12Ab34", 3, TurnRole::tool, "cauta_documente", 12500, {}};
    tool.meta.tool_name = "cauta_documente";
    // The arguments are kept as a string that happens to contain JSON. The writer therefore
    // escapes the quotes inside it and does not turn it into a nested object.
    tool.meta.tool_args = R"({"q":"program"})";
    tool.meta.tool_result = "Luni-Vineri 9-17";
    tool.meta.tool_ok = true;
    EXPECT_EQ(
        json::to_text(tool),
        R"({"call_id":"Xy12Ab34","idx":3,"role":"tool","text":"cauta_documente","at_ms":12500,)"
        R"("meta":{"tool_name":"cauta_documente","tool_args":"{\"q\":\"program\"}",)"
        R"("tool_result":"Luni-Vineri 9-17","tool_ok":true,"interrupted":false,)"
        R"("stt_ms":null,"llm_ms":null,"tts_ms":null}})");

    // An agent turn fills the other half of the meta: the tool fields stay null, the interrupted
    // flag is true and two timings are set. Writing the meta alone shows that it does not depend
    // on its turn.
    CallTurn reply{"Xy12Ab34", 4, TurnRole::agent, "Vă ascult.", 14000, {}};
    reply.meta.interrupted = true;
    reply.meta.llm_ms = 640;
    reply.meta.tts_ms = 210;
    EXPECT_EQ(json::to_text(reply.meta),
              R"({"tool_name":null,"tool_args":null,"tool_result":null,"tool_ok":null,)"
              R"("interrupted":true,"stt_ms":null,"llm_ms":640,"tts_ms":210})");
}

// Includes the "ok:" prefix, so it serves directly as the expected outcome of each input that sets
// nothing: an empty object, an empty array, or an object with just a null and an undeclared key.
constexpr const char* kDefaultMeta =
    R"(ok:{"tool_name":null,"tool_args":null,"tool_result":null,"tool_ok":null,"interrupted":false,"stt_ms":null,"llm_ms":null,"tts_ms":null})";

class TurnMetaReads : public ::testing::TestWithParam<ReadCase> {};
TEST_P(TurnMetaReads, Outcome) {
    EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}

// "tool_ok" has three states, null, true and false, so null is read there, while "interrupted" is
// a plain flag and refuses null. Leaving "interrupted" out is fine and means false. Nothing is
// converted between types: 1 is not taken as true, and "40" is not taken as a number. A short
// array fills the places it has and leaves the rest at their defaults, as ["t",null,null,false]
// does, but a ninth element is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnMetaReads,
    ::testing::Values(
        ReadCase{"TurnMeta", from_text<TurnMeta>(), "{}", kDefaultMeta},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), "[]", kDefaultMeta},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"({"tool_ok":null,"later_key":{"x":1}})",
                 kDefaultMeta},
        ReadCase{
            "TurnMeta", from_text<TurnMeta>(), R"({"stt_ms":4294967295})",
            R"(ok:{"tool_name":null,"tool_args":null,"tool_result":null,"tool_ok":null,"interrupted":false,"stt_ms":4294967295,"llm_ms":null,"tts_ms":null})"},
        ReadCase{
            "TurnMeta", from_text<TurnMeta>(), R"(["t",null,null,false])",
            R"(ok:{"tool_name":"t","tool_args":null,"tool_result":null,"tool_ok":false,"interrupted":false,"stt_ms":null,"llm_ms":null,"tts_ms":null})"},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"({"interrupted":null})",
                 "err:invalid type: null, expected a boolean"},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"({"stt_ms":4294967296})",
                 "err:invalid value: integer `4294967296`, expected u32"},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"({"llm_ms":-3})",
                 "err:invalid value: integer `-3`, expected u32"},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"({"tts_ms":"40"})",
                 "err:invalid type: string \"40\", expected u32"},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"({"tool_ok":1})",
                 "err:invalid type: integer `1`, expected a boolean"},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"([null,null,null,null,false,1,2,3,4])",
                 "err:invalid length 9, expected struct TurnMeta with at most 8 elements"},
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"("meta")",
                 "err:invalid type: string \"meta\", expected struct TurnMeta"},
        // The meta column is stored text: a repeated key fails there.
        ReadCase{"TurnMeta", from_text<TurnMeta>(), R"({"tool_name":"a","tool_name":"b"})",
                 "err:duplicate field `tool_name`"},
        ReadCase{
            "TurnMeta", from_argument<TurnMeta>(), R"({"tool_name":"a","tool_name":"b"})",
            R"(ok:{"tool_name":"b","tool_args":null,"tool_result":null,"tool_ok":null,"interrupted":false,"stt_ms":null,"llm_ms":null,"tts_ms":null})"},
        ReadCase{"TurnRole", from_text<TurnRole>(), R"("Agent")",
                 "err:unknown variant `Agent`, expected one of `agent`, `caller`, `tool`"},
        ReadCase{"TurnRole", from_text<TurnRole>(), R"("caller")", R"(ok:"caller")"}));

TEST(TurnMeta, ReadsBackWhatItWrites) {
    TurnMeta m;
    m.tool_name = "transfera_apelul";
    m.tool_args = "{}";
    // The empty string, the false and the zero below are the values most easily confused with "not
    // set". They must come back as present values, so a writer or reader that treated them as
    // absent would fail the comparison.
    m.tool_result = "";
    m.tool_ok = false;
    m.stt_ms = 0;
    auto back = json::from_text<TurnMeta>(json::to_text(m));
    // Ends the test with the reader's message if the read failed, so the dereference below has a
    // value to work on.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace vortell::models
