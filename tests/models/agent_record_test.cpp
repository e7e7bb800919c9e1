/*
 * Builds agent records in code, sends them through the JSON readers and writers, and compares the
 * results as structs, as key lists or as exact text. minimal() holds the required values and
 * rich() builds on it, while the S_ macros spell the same three stages as JSON, so the macros and
 * minimal() must change together. kInputKeys fixes the written field order for both AgentInput and
 * Agent. Later tests turn an input into an Agent to check the derived mode, the added id and the
 * times, and the last one covers the template list.
 */
#include "models/agent.h"

#include <gtest/gtest.h>

#include "models/agent_json_support.h"

namespace vortell::models {
namespace {

// The stage macros are in written form, with the null voice spelled out, because
// OnlyNameAndStagesAreRequired uses the same text as input and as part of the expected output.
#define S_STT R"({"kind":"cloud","provider":"deepgram","model":"nova-3","voice":null})"
#define S_LLM R"({"kind":"cloud","provider":"openai","model":"gpt-4o-mini","voice":null})"
#define S_TTS R"({"kind":"local","provider":"piper","model":"ro_RO-mihai","voice":"mihai"})"
// This is a fragment of three keys without braces or outer commas, so each case supplies those
// around it. The order stt, llm, tts is the written order, which the exact comparison below
// depends on.
#define STAGES R"("stt":)" S_STT R"(,"llm":)" S_LLM R"(,"tts":)" S_TTS

// Only the name and the stages are set, and the rest stays as AgentInput initialises it. Comparing
// this with a record read from those four keys shows that the reader's defaults equal the struct's
// own.
AgentInput minimal() {
    AgentInput in;
    in.name = "Recepție";
    in.stt = {StageKind::cloud, "deepgram", "nova-3", std::nullopt};
    in.llm = {StageKind::cloud, "openai", "gpt-4o-mini", std::nullopt};
    in.tts = {StageKind::local, "piper", "ro_RO-mihai", "mihai"};
    return in;
}

// Every field away from its default, nested records included.
AgentInput rich() {
    AgentInput in = minimal();
    in.description = "Programări";
    in.status = AgentStatus::paused;
    in.color = AgentColor::slate;
    in.first_message = "Bună ziua, cabinetul Exemplu.";
    in.prompt = "Fii politicos.";
    in.language = AgentLanguage::auto_;
    // The initialiser goes by position and the profile takes tts before stt. Both have the same
    // type, so swapping them would still compile.
    in.languages = {LanguageProfile{AgentLanguage::en_us, in.tts, in.stt, "Hello", "Bye", {"One moment…"}, {}, ""}};
    in.fallback_local = true;
    in.fallbacks.llm = StageConfig{StageKind::local, "ollama", "qwen", std::nullopt};
    // The values are matched to fields by position here as well. Neighbours of one type, such as
    // "rezervare" and "Rezervă", can trade places without a compile error, so a change to the
    // field order in ToolDef has to be followed here by hand.
    ToolDef tool{"t1", ToolKind::http, "rezervare", "Rezervă", true, HttpMethod::post,
                 "https://example.test/{zi}", {{"Authorization", "••••abcd", true}},
                 {{"zi", ToolParamType::string, "Ziua", true, {"luni", "marți"}}}, 5000,
                 {PreambleMode::exact, {"Rezerv…"}}};
    in.tools = {tool};
    in.webhooks.post_call_url = "https://example.test/hook";
    in.webhooks.fields.recording = true;
    // 0.35 has no exact float form. The advanced column test relies on this and expects the
    // widened value 0.3499999940395355 in its text.
    in.advanced.vad_sensitivity = 0.35f;
    in.advanced.opening = OpeningMode::caller_first;
    in.advanced.transfer_number = "+40700000123";
    // One entry carries its optional number and the other leaves it empty, so the round trip
    // covers both states.
    in.advanced.stt_tuning.vocabulary = {{"Cluj", 1.5f}, {"Iași", std::nullopt}};
    // An empty list must come back empty; a reader that treated it as absent and filled in
    // something else would fail the round trip whenever that something is not empty.
    in.advanced.conversation.filler_phrases = {};
    in.advanced.tts_speed = 1.25f;
    // Zero is a set value, not a missing one, so code that tests the number instead of the
    // optional would lose it.
    in.privacy.retention_days = 0;
    in.knowledge_doc_ids = {"d1", "d2"};
    in.knowledge_access = {{KnowledgeNodeKind::folder, "f1", true}, {KnowledgeNodeKind::doc, "d2", false}};
    in.mcp_servers = {{"crm", true, {"find"}, {}}};
    in.after_call.enabled = true;
    in.after_call.llm = in.llm;
    in.after_call.mcp_servers = {{"mail", false, {}, {PreambleMode::silent, {}}}};
    return in;
}

// The order of the result means something only because json::Ordered keeps keys as they were
// inserted. The in-memory form sorts its keys and could not show a misplaced field.
std::vector<std::string> keys_of(const json::Ordered& o) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    return keys;
}

// A new input field needs its place in this list, since two tests compare against it. Its 21 names
// also agree with the "21 elements" in the array-form error.
const std::vector<std::string> kInputKeys = {
    "name", "description", "status", "color", "first_message", "prompt", "language",
    "languages", "stt", "llm", "tts", "fallback_local", "fallbacks", "tools", "webhooks",
    "advanced", "privacy", "knowledge_doc_ids", "knowledge_access", "mcp_servers", "after_call"};

TEST(AgentInput, OnlyNameAndStagesAreRequired) {
    auto in = json::from_text<AgentInput>(R"({"name":"Recepție",)" STAGES "}");
    ASSERT_TRUE(in) << in.error().message;
    EXPECT_EQ(*in, minimal());
    // The nested records are written by their own writers instead of being spelled out, so a
    // changed default inside one of them does not break this text, while a moved or renamed
    // top-level key does.
    EXPECT_EQ(json::to_text(*in),
              std::string(R"({"name":"Recepție","description":"","status":"active","color":"blue",)"
                          R"("first_message":"","prompt":"","language":"ro-RO","languages":[],)" STAGES
                          R"(,"fallback_local":false,"fallbacks":{"stt":null,"llm":null,"tts":null},)"
                          R"("tools":[],"webhooks":)") +
                  json::to_text(AgentWebhooks{}) + R"(,"advanced":)" + json::to_text(AgentAdvanced{}) +
                  R"(,"privacy":)" + json::to_text(AgentPrivacy{}) +
                  R"(,"knowledge_doc_ids":[],"knowledge_access":[],"mcp_servers":[],"after_call":)" +
                  json::to_text(AfterCall{}) + "}");
    EXPECT_EQ(keys_of(json::to_ordered(*in)), kInputKeys);
}

// Each input takes two routes back: through text, which keeps the field order, and through the
// in-memory value, which sorts its keys. Passing both shows that reading does not depend on key
// order.
TEST(AgentInput, WrittenFormsReadBackUnchanged) {
    for (const AgentInput& in : {minimal(), rich()}) {
        const auto text = json::to_text(in);
        auto back = json::from_text<AgentInput>(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, in) << text;
        auto from_value = json::read<AgentInput>(json::to_value(in));
        ASSERT_TRUE(from_value) << from_value.error().message;
        EXPECT_EQ(*from_value, in);
    }
}

// In an array a field is known only by its position, so the optional fields ahead of the stages
// must be filled in too. Eleven elements reach as far as tts and the ten fields after it take
// their defaults; with ten elements tts is missing and the read fails.
TEST(AgentInput, ArrayFormNeedsTheStages) {
    const auto eleven = R"(["n","","active","blue","","","ro-RO",[],)" S_STT "," S_LLM "," S_TTS "]";
    auto r = json::from_text<AgentInput>(eleven);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->tts.voice, "mihai");
    auto short_one = json::from_text<AgentInput>(R"(["n","","active","blue","","","ro-RO",[],)" S_STT "," S_LLM "]");
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().message, "invalid length 10, expected struct AgentInput with 21 elements");
}

class AgentInputJson : public testing::Golden {};
TEST_P(AgentInputJson, FailsWithItsMessage) { GetParam().check(GetParam()); }

using testing::bad;
// Missing fields are reported in declaration order: with just llm and tts given, both name and stt
// are absent, and the message names `name`. A null never stands for an absent record, so webhooks
// may be left out but not set to null. Inside "advanced", "privacy":1 raises no error and the -5
// after it does. Repeated keys are caught at depth as well, as with `x` under "mcp".
INSTANTIATE_TEST_SUITE_P(
    Errors, AgentInputJson,
    ::testing::Values(
        bad<AgentInput>(R"({"name":"a","stt":)" S_STT R"(,"llm":)" S_LLM "}", "missing field `tts`"),
        bad<AgentInput>(R"({"llm":)" S_LLM R"(,"tts":)" S_TTS "}", "missing field `name`"),
        bad<AgentInput>(R"({"name":"a","description":null,)" STAGES "}", "invalid type: null, expected a string"),
        bad<AgentInput>(R"({"name":"a","languages":null,)" STAGES "}", "invalid type: null, expected a sequence"),
        bad<AgentInput>(R"({"name":"a","language":"ro",)" STAGES "}",
                        "unknown variant `ro`, expected one of `ro-RO`, `en-US`, `it-IT`, `es-ES`, `auto`"),
        bad<AgentInput>(R"({"name":"a","status":"Active",)" STAGES "}",
                        "unknown variant `Active`, expected one of `active`, `paused`"),
        bad<AgentInput>(R"({"name":"a","color":"red",)" STAGES "}",
                        "unknown variant `red`, expected one of `blue`, `green`, `violet`, `amber`, `rose`, `teal`, `slate`"),
        bad<AgentInput>(R"({"name":"a","webhooks":null,)" STAGES "}", "invalid type: null, expected struct AgentWebhooks"),
        bad<AgentInput>(R"({"name":"a","after_call":null,)" STAGES "}", "invalid type: null, expected struct AfterCall"),
        bad<AgentInput>(R"({"name":"a","stt":null,"llm":)" S_LLM R"(,"tts":)" S_TTS "}",
                        "invalid type: null, expected struct StageConfig"),
        bad<AgentInput>(R"({"name":"a","advanced":{"privacy":1,"silence_timeout_s":-5},)" STAGES "}",
                        "invalid value: integer `-5`, expected u32"),
        bad<AgentInput>(R"({"name":"a","tools":[{"id":"t"}],)" STAGES "}", "missing field `kind`"),
        bad<AgentInput>(R"({"name":"a",)" STAGES R"(,"advanced":{"mcp":{"x":1,"x":2}}})", "duplicate field `x`"),
        bad<AgentInput>(R"({"name":"a","name":"b",)" STAGES "}", "duplicate field `name`")));

// Command arguments arrive already parsed: a repeated key counts once, with its last value,
// also inside nested records; from text the same input fails.
TEST(AgentInput, RepeatedKeysInParsedArgumentsKeepTheLastValue) {
    // The nested pairs run in opposite directions, null then 1.5 and 7 then null. A rule that
    // preferred the non-null value would pass the first and fail the second.
    const auto text = R"({"name":"a","name":"b",)" STAGES
                      R"(,"advanced":{"tts_speed":null,"tts_speed":1.5},"privacy":{"retention_days":7,"retention_days":null}})";
    EXPECT_FALSE(json::from_text<AgentInput>(text));
    auto parsed = testing::read_parsed<AgentInput>(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->name, "b");
    EXPECT_EQ(parsed->advanced.tts_speed, 1.5f);
    EXPECT_FALSE(parsed->privacy.retention_days);
}

// The column is one JSON object that three readers share. AgentAdvanced reads its own settings
// from the top level and passes over the "fallbacks" and "after_call" keys beside them.
TEST(AgentInput, AdvancedColumnCarriesFallbacksAndAfterCall) {
    const AgentInput in = rich();
    const auto column = advanced_column(in);
    const auto text = column.dump();
    // The column sorts its keys, which puts "after_call" first and, inside it, "instructions"
    // ahead of "llm". The prefix check works only because of that order.
    EXPECT_TRUE(text.starts_with(R"({"after_call":{"enabled":true,"instructions":"","llm":{"kind":"cloud",)")) << text;
    EXPECT_NE(text.find(R"("fallbacks":{"llm":{"kind":"local","model":"qwen","provider":"ollama","voice":null},"stt":null,"tts":null})"),
              std::string::npos) << text;
    // The float is widened to double before printing, which exposes its rounding. Reading the
    // number back gives the same float, so the equality check on advanced further down still
    // holds.
    EXPECT_NE(text.find(R"("vad_sensitivity":0.3499999940395355)"), std::string::npos) << text;
    auto reparsed = json::parse_strict(text);
    ASSERT_TRUE(reparsed);
    auto advanced = json::read<AgentAdvanced>(*reparsed);
    ASSERT_TRUE(advanced) << advanced.error().message;
    EXPECT_EQ(*advanced, in.advanced);
    // stored_fallbacks takes the whole column and finds its key itself, whereas the after-call
    // settings are looked up by key before they are read.
    EXPECT_EQ(stored_fallbacks(*reparsed), in.fallbacks);
    auto after_call = json::read<AfterCall>((*reparsed)["after_call"]);
    ASSERT_TRUE(after_call);
    EXPECT_EQ(*after_call, in.after_call);
}

TEST(AgentInput, LanguageAutoIsKept) {
    auto in = json::from_text<AgentInput>(R"({"name":"a","language":"auto",)" STAGES "}");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->language, AgentLanguage::auto_);
    EXPECT_NE(json::to_text(*in).find(R"("language":"auto")"), std::string::npos);
}

// Three equal kinds give that kind, and any mix gives hybrid. The mixed rows put the odd stage at
// each position in turn. The fallback set in the loop has the opposite kind to tts, so in the
// all-local row a cloud fallback would turn the mode to hybrid if it counted.
TEST(EngineMode, FollowsTheKindsOfTheThreeStages) {
    struct Case {
        StageKind stt, llm, tts;
        EngineMode mode;
        const char* text;
    };
    const auto L = StageKind::local, C = StageKind::cloud;
    const Case cases[] = {
        {L, L, L, EngineMode::local, "local"},   {C, C, C, EngineMode::cloud, "cloud"},
        {L, L, C, EngineMode::hybrid, "hybrid"}, {C, L, L, EngineMode::hybrid, "hybrid"},
        {L, C, L, EngineMode::hybrid, "hybrid"},
    };
    for (const auto& c : cases) {
        AgentInput in = minimal();
        in.stt.kind = c.stt;
        in.llm.kind = c.llm;
        in.tts.kind = c.tts;
        // Fallbacks and fallback_local do not count.
        in.fallbacks.tts = StageConfig{c.tts == L ? C : L, "x", "y", std::nullopt};
        in.fallback_local = true;
        const auto agent = Agent::build("id", in, 1, 2);
        EXPECT_EQ(agent.mode, c.mode);
        // The mode is checked as written text too, because a correct enumerator could still be
        // written under the wrong name.
        EXPECT_EQ(json::to_ordered(agent)["mode"], c.text);
    }
}

TEST(Agent, WrittenWithIdFirstAndTimesLast) {
    // The creation time comes before the update time, and both are plain integers here, so
    // swapping them would compile. The -1 shows that a time is written as given, neither clamped
    // nor replaced. The mode comes out hybrid because rich() keeps the cloud stt and llm and the
    // local tts of minimal().
    const auto agent = Agent::build("3f1c2a9e-0d4b-4c11-9a7e-5b2f8e6d1c00", rich(), 1760000000000, -1);
    const auto out = json::to_ordered(agent);
    auto keys = keys_of(out);
    // An agent's keys are the input's keys with the id in front and three more behind, so the
    // expected list is built from kInputKeys and follows any change to it.
    std::vector<std::string> expected = {"id"};
    expected.insert(expected.end(), kInputKeys.begin(), kInputKeys.end());
    expected.insert(expected.end(), {"mode", "created_at", "updated_at"});
    EXPECT_EQ(keys, expected);
    const auto text = out.dump();
    EXPECT_TRUE(text.starts_with(R"({"id":"3f1c2a9e-0d4b-4c11-9a7e-5b2f8e6d1c00","name":"Recepție",)")) << text;
    EXPECT_TRUE(text.ends_with(R"(,"mode":"hybrid","created_at":1760000000000,"updated_at":-1})")) << text;

    // An Agent sent back is read as an AgentInput: id, mode and the times are skipped.
    auto back = json::from_text<AgentInput>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, rich());
    // There is no Agent reader.
    EXPECT_FALSE(json::from_text<Agent>(text));
}

// The array keeps the order of the vector, and an empty vector is written as [] instead of null.
TEST(Agent, ListsAreArraysInOrder) {
    const std::vector<Agent> agents = {Agent::build("a", minimal(), 1, 1), Agent::build("b", minimal(), 2, 2)};
    const auto list = json::to_ordered(agents);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "a");
    EXPECT_EQ(list[1]["id"], "b");
    EXPECT_EQ(json::to_text(std::vector<Agent>{}), "[]");
    // The in-memory form sorts the keys like any other record.
    EXPECT_EQ(json::to_value(agents[0]).begin().key(), "advanced");
}

// An empty description is still written as "". Template ids are matched by exact case, so "Orders"
// is refused although "orders" exists.
TEST(AgentTemplate, WrittenInDeclarationOrder) {
    const std::vector<AgentTemplate> templates = {
        {AgentTemplateId::receptionist, "Recepționer", "Preia apelurile"},
        {AgentTemplateId::appointments, "Programări", ""},
        {AgentTemplateId::support, "Suport", ""},
        {AgentTemplateId::orders, "Comenzi", ""},
    };
    EXPECT_EQ(json::to_text(templates),
              R"([{"id":"receptionist","name":"Recepționer","description":"Preia apelurile"},)"
              R"({"id":"appointments","name":"Programări","description":""},)"
              R"({"id":"support","name":"Suport","description":""},{"id":"orders","name":"Comenzi","description":""}])");
    auto id = json::from_text<AgentTemplateId>(R"("Orders")");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message,
              "unknown variant `Orders`, expected one of `receptionist`, `appointments`, `support`, `orders`");
}

}  // namespace
}  // namespace vortell::models
