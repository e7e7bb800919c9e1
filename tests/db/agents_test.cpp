/*
 * Tests the agent store, the cleaning and checking of an agent before it is saved, the names given
 * to copies, and the built-in templates. Store tests write an AgentInput to a new database, then
 * compare what comes back with a whole expected value, or damage a column by SQL and read again.
 * Normalising tests start from one accepted sample, change a little and expect either a cleaned
 * copy or an exact message. Messages and generated names follow the interface language, so tests
 * that compare them pin it with ScopedLanguage. The hook for legacy profiles is shared by the
 * whole process, and the test that installs one replaces it before it ends.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/i18n.h"
#include "db/agent_services.h"
#include "db/agent_impl.h"
#include "db/agents.h"
#include "db/migrations.h"
#include "db/templates.h"
#include "db_support.h"

namespace vortell::db {
namespace {

using models::AgentInput;
using models::StageConfig;
using models::StageKind;
using test::count;
using test::scalar;

StageConfig stage(StageKind kind, const char* provider, const char* model, std::optional<std::string> voice = {}) {
    return StageConfig{kind, provider, model, std::move(voice)};
}

// The starting point for most tests: the store accepts it and gives it back unchanged, so a
// refusal in a test comes from what that test altered. Its main language is Romanian, which
// matters for the profile cases below.
AgentInput sample(const char* name = "Recepție") {
    AgentInput in = templates::blank_with(name,
                                          {stage(StageKind::cloud, "deepgram", "nova-3"),
                                           stage(StageKind::cloud, "openai", "gpt"),
                                           stage(StageKind::cloud, "elevenlabs", "m", "v1")},
                                          models::AgentLanguage::ro_ro);
    return in;
}

// GoogleTest builds a new fixture object for each test, so rows written by one test are not seen
// by the next. The connection is opened by a lambda that runs while the member is initialised,
// before the test body starts.
class AgentStore : public ::testing::Test {
protected:
    Conn c = [] {
        auto conn = open_at_version(23).value();
        EXPECT_TRUE(conn.exec("PRAGMA foreign_keys = ON"));
        return conn;
    }();
};

// Fills many groups of fields with values that differ from the defaults, so that one comparison of
// the whole input shows a field that is lost or mixed up on the way to the table and back.
TEST_F(AgentStore, RoundTripKeepsEveryField) {
    AgentInput in = sample();
    in.description = "d";
    in.status = models::AgentStatus::paused;
    in.color = models::AgentColor::teal;
    in.prompt = "p";
    models::LanguageProfile en;
    en.language = models::AgentLanguage::en_us;
    // No voice here, because normalising removes a voice from a transcription stage and the
    // comparison with the stored agent would then fail.
    en.stt = stage(StageKind::cloud, "deepgram", "nova-3");
    en.tts = stage(StageKind::cloud, "cartesia", "sonic", "x");
    en.filler_phrases = {"One moment…"};
    in.languages = {en};
    in.fallback_local = true;
    // Must differ from the main LLM stage: a fallback equal to its main stage is removed by
    // normalising.
    in.fallbacks.llm = stage(StageKind::cloud, "anthropic", "claude");
    models::ToolDef tool;
    tool.id = "t1";
    tool.name = "order_status";
    tool.url = "https://example.com/x";
    // The header is marked secret, so the tool's URL has to be https or loopback for the save to
    // be accepted.
    tool.headers = {{"X-Key", "••••abcd", true}};
    in.tools = {tool};
    in.webhooks.post_call_url = "https://hooks.example.com/a";
    // The middle part must be the id that the agent is inserted under, here "a1"; another id is
    // refused.
    in.webhooks.auth_header_ref = "agent:a1:webhook_auth";
    in.advanced.transfer_enabled = true;
    in.advanced.transfer_number = "+40210000000";
    // 0.3 has no exact binary form, so comparing for equality also shows that storing the number
    // does not lose precision.
    in.advanced.llm_temperature = 0.3f;
    in.privacy.retention_days = 7;
    in.mcp_servers = {{"srv", true, {"a", "b"}, {}}};
    in.after_call.enabled = true;
    in.after_call.instructions = "Send a summary.";
    in.after_call.llm = stage(StageKind::cloud, "openai", "gpt");
    // "d1" lies at the top level and "d2" inside folder "f1". The folder row is written before
    // "d2" points to it, so the reference has a target when it is set.
    ASSERT_TRUE(c.exec("INSERT INTO documents (id, name, kind, source, created_at, updated_at) VALUES "
                       "('d1', 'D', 'md', 's', 1, 1), ('d2', 'E', 'md', 's', 1, 1);"
                       "INSERT INTO knowledge_folders (id, name, created_at, updated_at) VALUES ('f1', 'F', 1, 1);"
                       "UPDATE documents SET folder_id = 'f1' WHERE id = 'd2'"));
    // The rule for "missing" names no existing node and must not be stored.
    in.knowledge_access = {{models::KnowledgeNodeKind::doc, "d1", true}, {models::KnowledgeNodeKind::folder, "f1", true},
                           {models::KnowledgeNodeKind::doc, "missing", true}};

    const auto stored = agents::insert(c, "a1", in).value();
    EXPECT_EQ(stored.id, "a1");
    EXPECT_EQ(stored.created_at, stored.updated_at);
    EXPECT_EQ(stored.mode, models::EngineMode::cloud);
    // The expected value differs from the input in two places. The rule for the missing document
    // is gone, and the list of document ids is worked out from the rules: "d1" has a rule of its
    // own and "d2" is reached through its folder.
    AgentInput want = in;
    want.knowledge_access = {{models::KnowledgeNodeKind::doc, "d1", true}, {models::KnowledgeNodeKind::folder, "f1", true}};
    want.knowledge_doc_ids = {"d1", "d2"};
    EXPECT_EQ(stored.input, want);
    // Reading the row again shows that insert returned what the table holds, not just its own
    // argument.
    EXPECT_EQ(agents::get(c, "a1").value(), stored);
    // The document list column is not the source of truth in this schema.
    EXPECT_EQ(scalar(c, "SELECT knowledge_doc_ids FROM agents"), "[]");
    // The after-call settings have no column of their own; they are kept inside the JSON of the
    // advanced column.
    EXPECT_EQ(scalar(c, "SELECT json_extract(advanced, '$.after_call.instructions') FROM agents"), "Send a summary.");

    // The copy still carries "d1" and "d2" in knowledge_doc_ids while its rules are emptied. The
    // update must give an empty list, which shows that the ids are worked out from the rules and
    // not taken from the input.
    AgentInput changed = want;
    changed.name = "Alt";
    changed.knowledge_access = {};
    auto updated = agents::update(c, "a1", changed).value();
    EXPECT_EQ(updated.created_at, stored.created_at);
    EXPECT_EQ(updated.input.name, "Alt");
    EXPECT_TRUE(updated.input.knowledge_doc_ids.empty());
    // An update replaces the stored rules as a whole, so an empty list removes the old rows.
    EXPECT_EQ(count(c, "SELECT count(*) FROM knowledge_access"), 0);
}

TEST_F(AgentStore, MissingAgentIsNotFoundEverywhere) {
    // Errors are compared with their message text, which depends on the interface language.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const AppError want = AppError::make(ErrorCode::not_found, "The agent doesn't exist.");
    EXPECT_EQ(agents::get(c, "x").error(), want);
    EXPECT_EQ(agents::update(c, "x", sample()).error(), want);
    EXPECT_EQ(agents::set_status(c, "x", true).error(), want);
    EXPECT_EQ(agents::delete_agent(c, "x").error(), want);
    // An empty table is a normal result for list, not an error.
    EXPECT_TRUE(agents::list(c).value().empty());
}

// Three local stages give local and a single local one among cloud stages gives hybrid. Three
// cloud stages give cloud, as the round trip above shows.
TEST_F(AgentStore, ModeFollowsTheStagesAndIsNeverStored) {
    AgentInput local = sample();
    local.stt.kind = local.llm.kind = local.tts.kind = StageKind::local;
    EXPECT_EQ(agents::insert(c, "l", local).value().mode, models::EngineMode::local);
    AgentInput mixed = sample();
    mixed.llm.kind = StageKind::local;
    EXPECT_EQ(agents::insert(c, "h", mixed).value().mode, models::EngineMode::hybrid);
    const auto all = agents::list(c).value();
    ASSERT_EQ(all.size(), 2u);
    // Asks SQLite for the table's own columns: with no mode column, the value cannot become stale
    // when a stage changes.
    EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_table_info('agents') WHERE name = 'mode'"), 0);
}

TEST_F(AgentStore, DamagedColumnsReadAsAbsent) {
    // A valid row first; the statements that follow overwrite single columns by SQL, past the
    // checks of the store.
    ASSERT_TRUE(agents::insert(c, "a1", sample()));
    // Bad "fallbacks" and "after_call" fall back to their defaults; the rest still decodes.
    ASSERT_TRUE(c.exec(R"(UPDATE agents SET advanced = '{"fallbacks":"nope","after_call":[1],"max_duration_s":60}')"));
    auto a = agents::get(c, "a1").value();
    EXPECT_EQ(a.input.fallbacks, models::StageFallbacks{});
    EXPECT_EQ(a.input.after_call, models::AfterCall{});
    // The sound value next to the damaged ones survives, so the JSON is decoded field by field and
    // not thrown away as a whole.
    EXPECT_EQ(a.input.advanced.max_duration_s, 60u);
    // The older rule-based after-call form is read with its tool-server rules as entries, until
    // the agent is saved again.
    ASSERT_TRUE(c.exec(R"(UPDATE agents SET advanced = '{"after_call":{"enabled":true,"instructions":"x","rules":[{"action":{"kind":"mcp","server_id":"crm","tool":"add"}}]}}')"));
    a = agents::get(c, "a1").value();
    // The old rule names server "crm" and tool "add"; it turns into one server entry whose allowed
    // tools are just "add".
    ASSERT_EQ(a.input.after_call.mcp_servers.size(), 1u);
    EXPECT_EQ(a.input.after_call.mcp_servers[0].allowed_tools, std::vector<std::string>{"add"});
    EXPECT_TRUE(a.input.after_call.enabled);
    // An unknown colour reads as the default one and an unknown status as paused; the row and the
    // list still read (every damaged value: tests/commands/damaged_rows_test.cpp).
    ASSERT_TRUE(c.exec("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(c.exec("UPDATE agents SET color = 'purple', status = 'asleep'"));
    auto listed = agents::list(c);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().input.color, AgentInput{}.color);
    EXPECT_EQ(listed->front().input.status, models::AgentStatus::paused);
}

TEST_F(AgentStore, DeleteUnassignsNumbersKeepsCallsAndDropsRules) {
    ASSERT_TRUE(c.exec("INSERT INTO documents (id, name, kind, source, created_at, updated_at) VALUES ('d1', 'D', 'md', 's', 1, 1)"));
    AgentInput in = sample();
    in.knowledge_access = {{models::KnowledgeNodeKind::doc, "d1", true}};
    ASSERT_TRUE(agents::insert(c, "a1", in));
    // The number starts as active with a time of 1, and the call belongs to the agent, so each
    // effect of the delete can be told from the starting state.
    ASSERT_TRUE(c.exec("INSERT INTO numbers (id, sid, e164, agent_id, status, created_at, updated_at) VALUES ('n1', 'S', '+40', 'a1', 'active', 1, 1);"
                       "INSERT INTO calls (id, agent_id, source, status, started_at) VALUES ('c1', 'a1', 'sip', 'hangup', 1)"));
    ASSERT_TRUE(agents::delete_agent(c, "a1"));
    // The coalesce turns NULL into the text "null"; without it the joined string would itself be
    // NULL and say nothing about the status.
    EXPECT_EQ(scalar(c, "SELECT coalesce(agent_id, 'null') || ' ' || status FROM numbers"), "null unassigned");
    EXPECT_NE(scalar(c, "SELECT updated_at FROM numbers"), "1");
    // The call row is still there, with its agent cleared, so the history outlives the agent.
    EXPECT_EQ(count(c, "SELECT count(*) FROM calls WHERE agent_id IS NULL"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM knowledge_access"), 0);
}

TEST_F(AgentStore, SetStatusTouchesOnlyStatusAndTime) {
    auto a = agents::insert(c, "a1", sample()).value();
    auto p = agents::set_status(c, "a1", true).value();
    EXPECT_EQ(p.input.status, models::AgentStatus::paused);
    EXPECT_EQ(p.created_at, a.created_at);
    // The earlier copy is given the new status and then compared as a whole, so a change to any
    // other input field fails the test.
    a.input.status = models::AgentStatus::paused;
    EXPECT_EQ(p.input, a.input);
}

// Schema version 5 has neither the languages column nor the rules table, so the store must notice
// this and read and write the older form.
TEST(AgentStoreOlderSchema, NoLanguagesColumnNorAccessTable) {
    auto c = open_at_version(5).value();
    AgentInput in = sample();
    in.language = models::AgentLanguage::en_us;
    // No document rows exist for these ids, yet they come back as given: in this schema the list
    // in the agent's own column is what counts.
    in.knowledge_doc_ids = {"x", "y"};
    models::LanguageProfile p;
    p.language = models::AgentLanguage::it_it;
    in.languages = {p};
    EXPECT_FALSE(agents::has_languages(c).value());
    EXPECT_TRUE(agents::legacy_schema(c).value());
    auto a = agents::insert(c, "a1", in).value();
    // The profile given above is dropped without an error, as the table has no place for it.
    EXPECT_TRUE(a.input.languages.empty());
    EXPECT_EQ(a.input.knowledge_doc_ids, (std::vector<std::string>{"x", "y"}));
    // Text that is not a JSON list reads as no documents, and the agent itself still loads.
    ASSERT_TRUE(c.exec("UPDATE agents SET knowledge_doc_ids = 'nope'"));
    EXPECT_TRUE(agents::get(c, "a1").value().input.knowledge_doc_ids.empty());
}

// The reference names a stored secret. A provider's key, another agent's header or a telephone
// password must not be sent to this agent's webhook, so the exact form with the agent's own id is
// the one accepted.
TEST_F(AgentStore, WebhookAuthMayNameOnlyTheAgentsOwnAccount) {
    AgentInput in = sample();
    in.webhooks.post_call_url = "https://hooks.example.com";
    in.webhooks.auth_header_ref = "provider:openai";
    auto r = agents::insert(c, "a1", in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    in.webhooks.auth_header_ref = "agent:other:webhook_auth";
    EXPECT_FALSE(agents::insert(c, "a1", in));
    // Both refused inserts left no row behind.
    EXPECT_EQ(count(c, "SELECT count(*) FROM agents"), 0);
    in.webhooks.auth_header_ref = "agent:a1:webhook_auth";
    ASSERT_TRUE(agents::insert(c, "a1", in));
    // The agent exists by now, so this failure comes from the reference and not from a missing
    // row. Updates apply the same rule as inserts.
    in.webhooks.auth_header_ref = "sip:acc:password";
    EXPECT_FALSE(agents::update(c, "a1", in));
}

TEST(SecretTransport, OnlyHttpsOrLoopbackCarriesSecrets) {
    // The scheme is compared without regard to case, addresses starting with 127 count as
    // loopback, and a port or a user name before the @ does not change the decision.
    for (const char* ok : {"https://example.com/x", "HTTPS://example.com", "http://localhost:8080/x",
                           "http://127.0.0.1/x", "http://127.9.9.9:1", "http://[::1]:9/x", "http://user@localhost/"}) {
        EXPECT_TRUE(agents::secret_safe_url(ok)) << ok;
    }
    // The host has to match as a whole. Some of these merely begin with a loopback name, and one
    // has "localhost" before the @, where it is a user name and the real host follows. A private
    // network address is not loopback, and a loopback host does not make ftp acceptable.
    for (const char* bad : {"http://example.com", "http://localhost.evil.com/", "http://127.0.0.1.nip.io/",
                            "http://localhost@evil.com/", "http://10.0.0.1/", "ftp://localhost/", "http://[::2]/"}) {
        EXPECT_FALSE(agents::secret_safe_url(bad)) << bad;
    }
}

TEST(AgentNormalize, SecretsNeverTravelInClear) {
    AgentInput in = sample();
    in.webhooks.post_call_url = "http://hooks.example.com";
    EXPECT_TRUE(agents::normalize(in));  // no header: plain http is the owner's choice
    in.webhooks.auth_header_ref = "agent:a1:webhook_auth";
    EXPECT_FALSE(agents::normalize(in));
    // Plain http is accepted with the header here, because the request stays on the same machine.
    in.webhooks.post_call_url = "http://127.0.0.1:9000/hook";
    EXPECT_TRUE(agents::normalize(in));

    AgentInput t = sample();
    models::ToolDef tool;
    tool.name = "lookup";
    tool.url = "http://api.example.com";
    tool.headers = {{"Authorization", "••••", true}};
    t.tools = {tool};
    auto r = agents::normalize(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    // Same header name and same URL, but not marked secret: the refusal depends on the flag, not
    // on the name of the header.
    t.tools[0].headers[0].secret = false;
    EXPECT_TRUE(agents::normalize(t));
}

// One row of the table below. A case with an error expects a refusal with that text; a case
// without one expects success and may look at the result through check.
struct NormCase {
    const char* name;
    std::function<void(AgentInput&)> change;
    const char* error;                              // English message, nullptr when accepted
    std::function<void(const AgentInput&)> check;  // what the cleaned copy holds
};

class AgentNormalizeTable : public ::testing::TestWithParam<NormCase> {};

TEST_P(AgentNormalizeTable, Rule) {
    // The expected errors are English sentences and are compared word for word.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto& k = GetParam();
    AgentInput in = sample();
    k.change(in);
    // Works on a copy: the cleaned agent is in the result, so the checks read that and not the
    // changed input.
    auto r = agents::normalize(in);
    if (k.error != nullptr) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::invalid(k.error));
    } else {
        ASSERT_TRUE(r) << r.error().message;
        // Many rows leave check empty, and calling an empty std::function throws.
        if (k.check) k.check(*r);
    }
}

// A complete profile for one language. The transcription stage has a voice on purpose: normalising
// has to remove it, and the profiles case looks for that.
models::LanguageProfile profile(models::AgentLanguage lang) {
    models::LanguageProfile p;
    p.language = lang;
    p.stt = StageConfig{StageKind::cloud, "deepgram", "nova-3", "dropped"};
    p.tts = StageConfig{StageKind::cloud, "elevenlabs", "m", "v"};
    return p;
}

// Repeats a whole piece, which may be a letter of several bytes or a letter with its mark; the
// string constructor that takes a count can repeat a single char only.
std::string repeated(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Each phrase is made of its own letter, "aaaaa", "bbbbb" and so on, so a check can tell which
// phrases are left after some were dropped. Up to 26 phrases stay within the alphabet.
std::vector<std::string> phrases(int n, std::size_t len = 5) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::string(len, static_cast<char>('a' + i)));
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentNormalizeTable,
    ::testing::Values(
        NormCase{"blank_name", [](AgentInput& a) { a.name = "  \t"; }, "The agent needs a name.", {}},
        // A name of zero-width characters alone would show an unnamed agent.
        NormCase{"invisible_name", [](AgentInput& a) { a.name = "\u200B\u200D\u2060"; }, "The agent needs a name.", {}},
        NormCase{"name_trimmed", [](AgentInput& a) { a.name = "  Ana  "; }, nullptr,
                 [](const AgentInput& a) { EXPECT_EQ(a.name, "Ana"); }},
        NormCase{"name_80", [](AgentInput& a) { a.name = std::string(79, 'a') + "ș"; }, nullptr, {}},
        NormCase{"name_81", [](AgentInput& a) { a.name = std::string(80, 'a') + "ș"; },
                 "The agent name can be at most 80 characters long: this one has 81.", {}},
        // Counted in letters as a person sees them, as the name's field counts them: an accent
        // written as a mark of its own is part of its letter.
        NormCase{"name_80_letters_with_marks", [](AgentInput& a) { a.name = repeated("e\u0301", 80); }, nullptr,
                 [](const AgentInput& a) { EXPECT_EQ(a.name, repeated("e\u0301", 80)); }},
        NormCase{"name_81_letters_with_marks", [](AgentInput& a) { a.name = repeated("e\u0301", 81); },
                 "The agent name can be at most 80 characters long: this one has 81.", {}},
        // What the field drops before it counts, the command drops too: a trailing blank, a
        // no-break space, a byte-order mark.
        NormCase{"name_80_and_blanks", [](AgentInput& a) { a.name = "\uFEFF" + std::string(80, 'a') + " \u00A0\uFEFF"; },
                 nullptr, [](const AgentInput& a) { EXPECT_EQ(a.name, std::string(80, 'a')); }},
        // Marks stacked on a few letters are bounded in characters: 640 in all.
        // The bound passed is named: 60 letters of 641 characters are within the letters.
        NormCase{"name_of_stacked_marks", [](AgentInput& a) { a.name = "a" + repeated("\u0301", 640); },
                 "The agent name can be at most 640 characters long: this one has 641.", {}},
        NormCase{"name_of_60_letters_and_641_characters",
                 [](AgentInput& a) { a.name = repeated("e" + repeated("\u0301", 9), 59) + "a" + repeated("\u0301", 50); },
                 "The agent name can be at most 640 characters long: this one has 641.", {}},
        NormCase{"name_of_640_characters", [](AgentInput& a) { a.name = "a" + repeated("\u0301", 639); }, nullptr, {}},
        NormCase{"stage_order", [](AgentInput& a) { a.llm.provider = " "; a.tts.model = ""; },
                 "Choose the provider and model for the LLM step.", {}},
        NormCase{"fallbacks", [](AgentInput& a) {
                     // The same stage as the main one would be no fallback, so it is removed.
                     a.fallbacks.llm = a.llm;
                     // The blanks around the provider go, and so does the voice, which a
                     // transcription stage does not use.
                     a.fallbacks.stt = StageConfig{StageKind::cloud, " soniox ", "s", "v"};
                     // A speech stage needs its voice, so this one is kept.
                     a.fallbacks.tts = StageConfig{StageKind::cloud, "cartesia", "c", "voice"};
                 }, nullptr,
                 [](const AgentInput& a) {
                     EXPECT_FALSE(a.fallbacks.llm);
                     EXPECT_EQ(a.fallbacks.stt, (StageConfig{StageKind::cloud, "soniox", "s", std::nullopt}));
                     EXPECT_EQ(a.fallbacks.tts->voice, "voice");
                 }},
        NormCase{"profiles", [](AgentInput& a) {
                     // Of four profiles one is left: Romanian is already the main language, the
                     // second English one repeats the first, and automatic detection names no
                     // language.
                     a.languages = {profile(models::AgentLanguage::ro_ro), profile(models::AgentLanguage::en_us),
                                    profile(models::AgentLanguage::en_us), profile(models::AgentLanguage::auto_)};
                     // Nine phrases, one of them made blank below, leave eight, each cut from 100
                     // to 80 characters. Blanks must go before the limit of eight is applied:
                     // cutting to eight first would leave seven. The first phrase left is then the
                     // one made of "b".
                     a.languages[1].filler_phrases = phrases(9, 100);
                     a.languages[1].filler_phrases[0] = "   ";
                 }, nullptr,
                 [](const AgentInput& a) {
                     ASSERT_EQ(a.languages.size(), 1u);
                     EXPECT_EQ(a.languages[0].language, models::AgentLanguage::en_us);
                     EXPECT_FALSE(a.languages[0].stt.voice);
                     EXPECT_EQ(a.languages[0].filler_phrases.size(), 8u);
                     EXPECT_EQ(a.languages[0].filler_phrases[0], std::string(80, 'b'));
                 }},
        NormCase{"profile_without_voice", [](AgentInput& a) {
                     a.languages = {profile(models::AgentLanguage::it_it)};
                     // A blank provider makes the profile incomplete, which is refused; the
                     // message names the language so the user can find it.
                     a.languages[0].tts.provider = " ";
                 }, "Choose the voice and the transcription for Italian.", {}},
        NormCase{"vad_high", [](AgentInput& a) { a.advanced.vad_sensitivity = 1.01f; },
                 "Voice detection sensitivity must be between 0 and 1.", {}},
        NormCase{"vad_nan", [](AgentInput& a) { a.advanced.vad_sensitivity = NAN; },
                 "Voice detection sensitivity must be between 0 and 1.", {}},
        NormCase{"duration_max", [](AgentInput& a) { a.advanced.max_duration_s = 86400; }, nullptr, {}},
        NormCase{"duration_over", [](AgentInput& a) { a.advanced.max_duration_s = 86401; },
                 "The maximum call duration must be between 1 second and 24 hours.", {}},
        NormCase{"silence_zero", [](AgentInput& a) { a.advanced.silence_timeout_s = 0; },
                 "The silence timeout must be at least one second.", {}},
        NormCase{"clamps", [](AgentInput& a) {
                     // Values out of range are moved to the nearest limit here and not refused: 2
                     // seconds become 5, a temperature of 1.7 becomes 1, and 100 ms become 800.
                     // Ten phrases of 130 characters become eight of 120, and the text of 500 is
                     // cut to 400. Voice detection sensitivity and call duration, by contrast, are
                     // refused when out of range.
                     a.advanced.inactivity_after_s = 2;
                     a.advanced.llm_temperature = 1.7f;
                     a.advanced.conversation.filler_after_ms = 100;
                     a.advanced.closing_phrases = phrases(10, 130);
                     a.advanced.hangup_when = std::string(500, 'x');
                 }, nullptr,
                 [](const AgentInput& a) {
                     EXPECT_EQ(a.advanced.inactivity_after_s, 5u);
                     EXPECT_EQ(a.advanced.llm_temperature, 1.0f);
                     EXPECT_EQ(a.advanced.conversation.filler_after_ms, 800u);
                     EXPECT_EQ(a.advanced.closing_phrases.size(), 8u);
                     EXPECT_EQ(a.advanced.closing_phrases[0].size(), 120u);
                     EXPECT_EQ(a.advanced.hangup_when.size(), 400u);
                 }},
        NormCase{"temperature_nan", [](AgentInput& a) { a.advanced.llm_temperature = NAN; a.advanced.inactivity_after_s = 5000; },
                 nullptr,
                 [](const AgentInput& a) {
                     // NaN is neither below nor above a limit, so comparing with the limits cannot
                     // catch it; it is turned into 0.
                     EXPECT_EQ(a.advanced.llm_temperature, 0.0f);
                     EXPECT_EQ(a.advanced.inactivity_after_s, 3600u);
                 }},
        NormCase{"transfer_normalised", [](AgentInput& a) {
                     // A leading 00 is read as the plus sign, and blanks and hyphens are removed.
                     // A number in national form has no country code to go by and is refused in a
                     // later case.
                     a.advanced.transfer_enabled = true;
                     a.advanced.transfer_number = "0040 21-000-0000";
                 }, nullptr,
                 [](const AgentInput& a) { EXPECT_EQ(a.advanced.transfer_number, "+40210000000"); }},
        NormCase{"transfer_missing", [](AgentInput& a) { a.advanced.transfer_enabled = true; a.advanced.transfer_number = " "; },
                 "Enter the number the call is transferred to.", {}},
        NormCase{"transfer_national", [](AgentInput& a) { a.advanced.transfer_enabled = true; a.advanced.transfer_number = "021 000 0000"; },
                 "The transfer number must be in international format (e.g. +40210000000).", {}},
        NormCase{"transfer_off_blank", [](AgentInput& a) { a.advanced.transfer_number = "  "; }, nullptr,
                 [](const AgentInput& a) { EXPECT_FALSE(a.advanced.transfer_number); }},
        NormCase{"tool_upper", [](AgentInput& a) { a.tools.resize(1); a.tools[0].name = "Lookup"; a.tools[0].url = "https://x"; },
                 "The tool name “Lookup” can only contain lowercase letters, digits and “_”.", {}},
        NormCase{"tool_reserved", [](AgentInput& a) { a.tools.resize(1); a.tools[0].name = "inchide_apelul"; a.tools[0].url = "https://x"; },
                 "“inchide_apelul” is reserved for a built-in tool.", {}},
        NormCase{"tool_duplicate", [](AgentInput& a) {
                     // The second name equals the first once its blanks are trimmed, so duplicates
                     // are looked for after trimming.
                     a.tools.resize(2);
                     a.tools[0].name = "find";
                     a.tools[1].name = " find ";
                     a.tools[0].url = a.tools[1].url = "https://x";
                 }, "There's already a tool named “find”.", {}},
        NormCase{"tool_disabled_no_url", [](AgentInput& a) { a.tools.resize(1); a.tools[0].name = "find"; a.tools[0].enabled = false; },
                 nullptr, [](const AgentInput& a) { EXPECT_EQ(a.tools[0].id.size(), 36u); }},
        NormCase{"tool_enabled_no_url", [](AgentInput& a) { a.tools.resize(1); a.tools[0].name = "find"; },
                 "The tool “find” needs an http(s) URL.", {}},
        NormCase{"tool_upper_scheme", [](AgentInput& a) { a.tools.resize(1); a.tools[0].name = "find"; a.tools[0].url = "HTTP://x"; },
                 "The tool “find” needs an http(s) URL.", {}},
        NormCase{"tool_param", [](AgentInput& a) {
                     // Parameter names follow the same letters, digits and underscore rule as tool
                     // names, and the message names both the parameter and its tool.
                     a.tools.resize(1);
                     a.tools[0].name = "find";
                     a.tools[0].url = "https://x";
                     a.tools[0].params.resize(1);
                     a.tools[0].params[0].name = "Bad-Name";
                 }, "The parameter “Bad-Name” of the tool “find” can only contain lowercase letters, digits and “_”.", {}},
        NormCase{"webhook_ftp", [](AgentInput& a) { a.webhooks.post_call_url = "ftp://x"; },
                 "Webhook URLs must start with http:// or https://.", {}},
        NormCase{"webhook_blank", [](AgentInput& a) { a.webhooks.post_call_url = "   "; a.webhooks.pre_call_url = " http://x "; },
                 nullptr,
                 [](const AgentInput& a) {
                     // A URL of blanks alone counts as none, so it does not reach the check for
                     // http or https.
                     EXPECT_FALSE(a.webhooks.post_call_url);
                     EXPECT_EQ(a.webhooks.pre_call_url, " http://x ");
                 }},
        NormCase{"knowledge", [](AgentInput& a) {
                     // The repeated "b" goes and the rest is sorted, so two lists with the same
                     // documents compare equal whatever order they came in.
                     a.knowledge_doc_ids = {"b", "a", "b"};
                     // The blank id is dropped, and the folder rule goes because its id "x" was
                     // already used by the document rule before it. The allow therefore stays and
                     // the deny does not.
                     a.knowledge_access = {{models::KnowledgeNodeKind::doc, " ", true},
                                           {models::KnowledgeNodeKind::doc, "x", true},
                                           {models::KnowledgeNodeKind::folder, "x", false}};
                 }, nullptr,
                 [](const AgentInput& a) {
                     EXPECT_EQ(a.knowledge_doc_ids, (std::vector<std::string>{"a", "b"}));
                     ASSERT_EQ(a.knowledge_access.size(), 1u);
                     EXPECT_TRUE(a.knowledge_access[0].allow);
                 }},
        NormCase{"after_call_blank", [](AgentInput& a) { a.after_call.enabled = true; a.after_call.instructions = "  "; },
                 "Write the “After the call” instruction: what the model should do after reading the conversation.", {}},
        NormCase{"after_call_off", [](AgentInput& a) {
                     // The step is switched off, yet its settings are still cleaned. A stage
                     // without a provider is removed here and does not cause an error.
                     a.after_call.instructions = "  x  ";
                     a.after_call.llm = StageConfig{StageKind::cloud, " ", "m", std::nullopt};
                     // From "a", "", "b", "a" the list becomes "a", "b". The entry with a blank id
                     // goes, and so does the second entry for "s", which would have allowed no
                     // named tools.
                     a.after_call.mcp_servers = {{"s", true, {"a", "", "b", "a"}, {models::PreambleMode::exact, {"p"}}},
                                                 {" ", true, {}, {}}, {"s", true, {}, {}}};
                     // The same server in the agent's own list keeps its preamble with the phrase
                     // trimmed, while the after-call entry goes back to the default one.
                     a.mcp_servers = {{"s", true, {"a", "a"}, {models::PreambleMode::exact, {" p "}}}};
                 }, nullptr,
                 [](const AgentInput& a) {
                     EXPECT_EQ(a.after_call.instructions, "x");
                     EXPECT_FALSE(a.after_call.llm);
                     ASSERT_EQ(a.after_call.mcp_servers.size(), 1u);
                     EXPECT_EQ(a.after_call.mcp_servers[0].allowed_tools, (std::vector<std::string>{"a", "b"}));
                     EXPECT_EQ(a.after_call.mcp_servers[0].preamble, models::ToolPreamble{});
                     EXPECT_EQ(a.mcp_servers[0].allowed_tools, (std::vector<std::string>{"a"}));
                     EXPECT_EQ(a.mcp_servers[0].preamble.phrases, (std::vector<std::string>{"p"}));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentNormalize, AutoLanguageBecomesRomanianWithLegacyProfiles) {
    // Replaces the hook for the whole process, so it stays in force for whatever runs next until
    // another is installed. It answers with one English profile that speaks with the agent's own
    // voice.
    install_agent_services({.legacy_profiles = [](const AgentInput& in) {
        models::LanguageProfile p = profile(models::AgentLanguage::en_us);
        p.tts = in.tts;
        return std::vector<models::LanguageProfile>{p};
    }});
    AgentInput in = sample();
    // Automatic detection is stored as Romanian. As the agent has no profiles of its own, the hook
    // is asked for them.
    in.language = models::AgentLanguage::auto_;
    auto a = agents::normalize(in).value();
    EXPECT_EQ(a.language, models::AgentLanguage::ro_ro);
    ASSERT_EQ(a.languages.size(), 1u);
    EXPECT_EQ(a.languages[0].language, models::AgentLanguage::en_us);
    // With profiles already present the hook is not used, or English would appear in the result.
    // The Romanian profile goes because automatic detection has become Romanian, which makes it
    // the main language; Spanish is left.
    in.languages = {profile(models::AgentLanguage::ro_ro), profile(models::AgentLanguage::es_es)};
    a = agents::normalize(in).value();
    ASSERT_EQ(a.languages.size(), 1u);
    EXPECT_EQ(a.languages[0].language, models::AgentLanguage::es_es);
    // Puts an empty answer in place of the test's hook, so that later tests do not get the English
    // profile.
    install_agent_services({.legacy_profiles = [](const AgentInput&) { return std::vector<models::LanguageProfile>{}; }});
}

TEST_F(AgentStore, CopyAndTemplateNames) {
    // These rows take the names that the calls below would otherwise choose first.
    ASSERT_TRUE(agents::insert(c, "1", sample("A")));
    ASSERT_TRUE(agents::insert(c, "2", sample("A (copy)")));
    ASSERT_TRUE(agents::insert(c, "3", sample("Receptionist")));
    ASSERT_TRUE(agents::insert(c, "4", sample("Receptionist 2")));
    ASSERT_TRUE(agents::insert(c, "5", sample("receptionist")));
    {
        i18n::ScopedLanguage en(i18n::UiLanguage::en);
        // "A (copy)" is taken, so the number goes inside the brackets; a base name with no copy
        // yet gets the plain suffix.
        EXPECT_EQ(agents::copy_name(c, "A").value(), "A (copy 2)");
        EXPECT_EQ(agents::copy_name(c, "B").value(), "B (copy)");
        // Template names are numbered from 2 without brackets. 2 is taken, so 3 follows, and a
        // name not in use stays as it is.
        EXPECT_EQ(agents::template_name(c, "Receptionist").value(), "Receptionist 3");
        EXPECT_EQ(agents::template_name(c, "Appointments").value(), "Appointments");
    }
    {
        i18n::ScopedLanguage es(i18n::UiLanguage::es);
        // The suffix is in the interface language, so the English copy in the table does not stand
        // in the way of the Spanish one.
        EXPECT_EQ(agents::copy_name(c, "A").value(), "A (copia)");
    }
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(agents::copy_name(c, "A").value(), "A (copie)");

    // A name at the limit: its copy is shortened at a character, never past the limit, and a
    // copy of the copy too.
    const std::string longest = std::string(70, 'x') + " ăîșțâăîșț";  // 80 characters, 90 bytes
    ASSERT_TRUE(agents::check_name_length(longest));
    const std::string copy = agents::copy_name(c, longest).value();
    // The suffix with its blank takes 8 of the 80 characters, so 72 are left for the name: 70 x,
    // the blank and one letter.
    EXPECT_EQ(copy, std::string(70, 'x') + " ă (copie)");
    // Stored so that the next copy of the same name finds its first choice taken.
    ASSERT_TRUE(agents::insert(c, "6", sample(copy.c_str())));
    const std::string second = agents::copy_name(c, longest).value();
    // The longer suffix takes 10 characters, which leaves exactly the 70 x. The name is shortened
    // again from the original for each suffix tried.
    EXPECT_EQ(second, std::string(70, 'x') + " (copie 2)");
    EXPECT_TRUE(agents::check_name_length(second));
    EXPECT_FALSE(agents::check_name_length(longest + "y"));
    EXPECT_TRUE(agents::check_name_length("  " + longest + "  "));  // counted trimmed

    // Shortened in whole letters: an accent written as a mark stays with its letter.
    const std::string marked = std::string(69, 'x') + " " + repeated("a\u0301", 10);  // 80 letters
    ASSERT_TRUE(agents::check_name_length(marked));
    // Again 72 letters remain: 69 x, the blank and two accented letters. Each of those is two
    // characters but counts as one letter, so the cut falls after a mark and not before it.
    EXPECT_EQ(agents::copy_name(c, marked).value(), std::string(69, 'x') + " a\u0301a\u0301 (copie)");
}

// The number for a provider is how many agents use it, not how many stages, and it is taken from
// the main stages and the language profiles.
TEST_F(AgentStore, ProviderUsageCountsEachAgentOnce) {
    EXPECT_TRUE(agents::provider_usage(c).value().empty());
    AgentInput one = sample();
    // The same provider in three stages of one agent must add 1, not 3.
    one.stt = one.llm = one.tts = stage(StageKind::cloud, "openai", "m");
    // The fallback and the after-call stage name providers that are absent from the expected map,
    // so neither kind of stage is counted.
    one.fallbacks.llm = stage(StageKind::cloud, "anthropic", "c");
    one.after_call.llm = stage(StageKind::cloud, "gemini", "g");
    ASSERT_TRUE(agents::insert(c, "1", one));
    AgentInput two = sample();
    // The profile adds its own speech provider, and its transcription provider is the one the
    // agent already uses, which therefore stays at 1.
    two.languages = {profile(models::AgentLanguage::en_us)};
    two.languages[0].tts.provider = "cartesia";
    ASSERT_TRUE(agents::insert(c, "2", two));
    const auto usage = agents::provider_usage(c).value();
    // "openai" reaches 2 because the first agent uses it and the sample's LLM stage does too; the
    // other three come from the second agent alone.
    const std::map<std::string, std::uint32_t> want{
        {"cartesia", 1}, {"deepgram", 1}, {"elevenlabs", 1}, {"openai", 2}};
    EXPECT_EQ(usage, want);
}

TEST(AgentToolNames, Validity) {
    // The first character is a lowercase letter or an underscore, digits may follow, and 64
    // characters is the longest name.
    for (const std::string& ok : {std::string("_"), std::string("a"), std::string("find_order2"), std::string(64, 'a')}) {
        EXPECT_TRUE(agents::is_valid_tool_name(ok)) << ok;
    }
    // Covers an empty name, a leading digit, an uppercase letter, a hyphen, a blank, and one
    // character more than the limit.
    for (const std::string& bad : {std::string(""), std::string("1a"), std::string("aB"), std::string("a-b"),
                                  std::string("a b"), std::string(65, 'a')}) {
        EXPECT_FALSE(agents::is_valid_tool_name(bad)) << bad;
    }
}

TEST(Templates, FourLanguages) {
    using models::AgentTemplateId;
    const templates::Stages st{stage(StageKind::cloud, "deepgram", "n"), stage(StageKind::cloud, "openai", "g"),
                               stage(StageKind::cloud, "elevenlabs", "e")};
    // Goes through each template in each of the four languages, which are numbered from 0, so a
    // text left empty or far too short in one of them shows up.
    for (int lang = 0; lang < 4; ++lang) {
        for (auto id : {AgentTemplateId::receptionist, AgentTemplateId::appointments, AgentTemplateId::support,
                        AgentTemplateId::orders}) {
            const auto p = templates::prompt(id, lang);
            // Sizes are in bytes, so a text with many accented letters comes closer to the upper
            // bound than its number of characters suggests.
            EXPECT_GT(p.size(), 800u) << lang;
            EXPECT_LT(p.size(), 1800u) << lang;
            EXPECT_TRUE(p.find("\n# ") != std::string_view::npos);
            // Each greeting has a part in square brackets, such as the business name, for the
            // owner to fill in.
            EXPECT_NE(templates::first_message(id, lang).find('['), std::string_view::npos);
        }
    }
    {
        i18n::ScopedLanguage en(i18n::UiLanguage::en);
        // The names in the list follow the interface language, hence the scope; the texts of an
        // agent follow the language passed to the builder.
        const auto list = templates::list();
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[3].name, "Orders");
        const auto a = templates::build_with(AgentTemplateId::orders, st, models::AgentLanguage::en_us);
        EXPECT_EQ(a.name, "Orders");
        EXPECT_EQ(a.first_message, "Hello! You've reached [business name]. What would you like to order?");
        EXPECT_EQ(a.color, models::AgentColor::green);
        // A template agent leaves cost and recording out of what its webhook sends, whereas the
        // blank Romanian agent below has cost switched on.
        EXPECT_FALSE(a.webhooks.fields.cost);
        EXPECT_FALSE(a.webhooks.fields.recording);
        EXPECT_TRUE(a.webhooks.fields.transcript);
        EXPECT_EQ(a.advanced.conversation.filler_phrases.size(), 2u);
        EXPECT_FALSE(a.advanced.place_lookup);
        EXPECT_EQ(a.advanced.goodbye_message, "Thank you for calling. Have a nice day!");
        // A template agent passes the store's own checks as built.
        EXPECT_TRUE(agents::normalize(a));
    }
    const auto ro = templates::blank_with("X", st, models::AgentLanguage::ro_ro);
    EXPECT_EQ(ro.first_message, "Bună ziua! Cu ce vă pot ajuta?");
    // Place lookup is on for Romanian and off for the English agent above and for automatic
    // detection below.
    EXPECT_TRUE(ro.advanced.place_lookup);
    EXPECT_TRUE(ro.webhooks.fields.cost);
    EXPECT_EQ(ro.advanced.conversation.tool_filler_phrases,
              (std::vector<std::string>{"Verific acum…", "Mă uit imediat…", "O secundă, verific…"}));
    const auto au = templates::blank_with("X", st, models::AgentLanguage::auto_);
    // The builder keeps the automatic setting while taking the Romanian greeting; the change to
    // Romanian as the language happens later, in normalize.
    EXPECT_EQ(au.language, models::AgentLanguage::auto_);
    EXPECT_EQ(au.first_message, ro.first_message);
    EXPECT_FALSE(au.advanced.place_lookup);
    const auto es = templates::build_with(AgentTemplateId::support, st, models::AgentLanguage::es_es);
    EXPECT_EQ(es.advanced.goodbye_message, "Gracias por su llamada. ¡Que tenga un buen día!");
    // The Spanish prompt uses the formal address, in keeping with the goodbye message checked
    // above.
    EXPECT_NE(es.prompt.find("usted"), std::string::npos);
}

}  // namespace
}  // namespace vortell::db
