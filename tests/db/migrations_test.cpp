/*
 * Checks the schema and the migrations that lead to it, on databases opened at a chosen version.
 * The conversion tests fill such a database with old rows, migrate it forward and compare the
 * result as text built in SQL, so one comparison covers many columns and NULLs show as the word
 * null. The tests of the runner itself pass it short lists of made-up migrations, to see what is
 * kept, rolled back or reported when a step fails or leaves broken references. SQLite's
 * user_version tells how far a file has come, and the runner goes on from there.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "core/i18n.h"
#include "db/agent_services.h"
#include "db/db.h"
#include "db/migrations.h"
#include "db_support.h"

namespace vortell::db {
namespace {

using test::count;
using test::scalar;
using test::TempDir;

// Lists the column names in table order. The subquery sorts by cid before the names are joined, so
// a moved column fails a comparison just as a missing one does. The table name goes into the SQL
// as it is.
std::string columns(Conn& c, const std::string& table) {
    return scalar(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('" + table +
                         "') ORDER BY cid)");
}

TEST(Schema, TablesColumnsIndexesAndTriggersOfTheLastVersion) {
    auto c = open_at_version(27).value();
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), "27");
    // Names starting with sqlite_ are the library's own tables and are left out, since they are
    // not part of this schema.
    EXPECT_EQ(scalar(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                        "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "after_call_rounds,after_call_runs,after_call_steps,agents,call_turns,calls,chunks,"
              "doc_versions,documents,knowledge_access,knowledge_folders,mcp_servers,numbers,"
              "seen_call_ids,settings,sip_accounts");
    EXPECT_EQ(columns(c, "agents"),
              "id,name,description,status,color,first_message,prompt,language,stt,llm,tts,"
              "fallback_local,tools,webhooks,advanced,privacy,knowledge_doc_ids,created_at,"
              "updated_at,mcp_servers,languages");
    EXPECT_EQ(columns(c, "calls"),
              "id,agent_id,agent_name,source,direction,from_number,to_number,status,mode,engine,"
              "started_at,ended_at,duration_ms,cost_usd,recording_path,summary,extracted,error,"
              "latency,webhook_status,trunk,end_reason,forwarded_from,caller_key,clock,outcome,"
              "outcome_reason");
    EXPECT_EQ(columns(c, "numbers"),
              "id,provider,sid,e164,label,agent_id,schedule,fallback_number,status,created_at,"
              "updated_at,route,sip_account_id,forward_rules,last_forwarded_from,last_forwarded_at");
    EXPECT_EQ(columns(c, "documents"),
              "id,name,kind,source,size_bytes,chunk_count,status,progress,error,created_at,"
              "updated_at,folder_id,description,tags,active,pinned,all_agents,sort,deleted_at,"
              "modified_at");
    EXPECT_EQ(columns(c, "chunks"), "id,doc_id,idx,page,text,embedding,heading");
    EXPECT_EQ(columns(c, "after_call_runs"),
              "call_id,run,agent_id,status,skip_reason,agent,dry,provider,model,answer,error,"
              "instructions,tools,prompt_system,prompt_user,limit_hit,created_at,started_at,"
              "finished_at,duration_ms,cost_usd,input_tokens,output_tokens,updated_at,warnings,manual");
    EXPECT_EQ(columns(c, "after_call_steps"),
              "call_id,run,idx,server_id,server_name,tool,args,status,result,started_at,finished_at,round");
    EXPECT_EQ(columns(c, "sip_accounts"), "id,kind,label,enabled,config,created_at,updated_at");
    EXPECT_EQ(columns(c, "seen_call_ids"), "carrier,call_id,seen_at");
    // The same filter drops the indexes that SQLite makes by itself for primary keys and UNIQUE
    // columns, leaving those created by name.
    EXPECT_EQ(scalar(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                        "WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "calls_agent_id,calls_agent_started,calls_caller_key,calls_started_at,calls_status,"
              "idx_after_call_runs_agent,idx_after_call_runs_status,idx_calls_outcome,"
              "idx_doc_versions_doc,idx_documents_folder,idx_knowledge_access_agent,"
              "idx_knowledge_folders_parent,idx_seen_call_ids_seen_at");
    EXPECT_EQ(scalar(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                        "WHERE type IN ('trigger', 'view') ORDER BY name)"),
              "calls_caller_key_insert,calls_caller_key_update");
}

// Each statement either passes or is refused by the schema's constraints.
TEST(Schema, ConstraintsRefuseWhatTheyShould) {
    auto c = open_at_version(23).value();
    // SQLite enforces references only on connections where this is on. Without it the call of
    // agent "nobody" would be accepted, and the deletes below would neither clear nor remove
    // dependent rows.
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys = ON"));
    const std::string agent_cols = "INSERT INTO agents (id, name, language, stt, llm, tts, created_at, updated_at) ";
    struct Case {
        std::string sql;
        bool ok;
    };
    // The statements run in order on one connection and build on each other. n2 is refused because
    // n1 already has sid S1, m2 because m1 has prefix p, and k1 to k3 need the rows a1, f1 and d1.
    // An access rule must name either a folder or a document: k1 names both and k2 neither, so
    // both are refused.
    const std::vector<Case> cases = {
        {agent_cols + "VALUES ('a1', 'A', 'auto', '{}', '{}', '{}', 1, 1)", true},
        {agent_cols + "VALUES ('a2', 'B', 'de-DE', '{}', '{}', '{}', 1, 1)", false},
        {agent_cols + "VALUES ('a3', 'C', 'es-ES', '{}', '{}', '{}', 1, 1)", true},
        {"INSERT INTO numbers (id, sid, e164, created_at, updated_at) VALUES ('n1', 'S1', '+40211', 1, 1)", true},
        {"INSERT INTO numbers (id, sid, e164, created_at, updated_at) VALUES ('n2', 'S1', '+40212', 1, 1)", false},
        {"INSERT INTO numbers (id, provider, sid, e164, created_at, updated_at) VALUES ('n3', 'zadarma', 'S3', '+1', 1, 1)", true},
        {"INSERT INTO mcp_servers (id, prefix, created_at, updated_at) VALUES ('m1', 'p', 1, 1)", true},
        {"INSERT INTO mcp_servers (id, prefix, created_at, updated_at) VALUES ('m2', 'p', 1, 1)", false},
        {"INSERT INTO documents (id, name, kind, source, created_at, updated_at) VALUES ('d1', 'D', 'md', 's', 1, 1)", true},
        {"INSERT INTO knowledge_folders (id, name, created_at, updated_at) VALUES ('f1', 'F', 1, 1)", true},
        {"INSERT INTO knowledge_access (id, agent_id, folder_id, doc_id) VALUES ('k1', 'a1', 'f1', 'd1')", false},
        {"INSERT INTO knowledge_access (id, agent_id) VALUES ('k2', 'a1')", false},
        {"INSERT INTO knowledge_access (id, agent_id, doc_id) VALUES ('k3', 'a1', 'd1')", true},
        {"INSERT INTO calls (id, agent_id, source, status, started_at) VALUES ('c1', 'a1', 'sip', 'live', 1)", true},
        {"INSERT INTO calls (id, source, status, started_at) VALUES ('c2', 'phone', 'live', 1)", false},
        {"INSERT INTO calls (id, agent_id, source, status, started_at) VALUES ('c3', 'nobody', 'sip', 'live', 1)", false},
    };
    // A refused statement adds no row, so the later ones see only what was accepted.
    for (const auto& k : cases) EXPECT_EQ(c.exec(k.sql).has_value(), k.ok) << k.sql;

    // Deleting an agent keeps its calls and drops its rules; deleting a SIP account its numbers.
    ASSERT_TRUE(c.exec("DELETE FROM agents WHERE id = 'a1'"));
    EXPECT_EQ(scalar(c, "SELECT coalesce(agent_id, 'null') FROM calls WHERE id = 'c1'"), "null");
    // k3 was the one rule accepted above, so zero means that it went together with its agent.
    EXPECT_EQ(count(c, "SELECT count(*) FROM knowledge_access"), 0);
    // The number is created and then loses its account within one batch, so a count of 0 can only
    // come from the cascade.
    ASSERT_TRUE(c.exec("INSERT INTO sip_accounts (id, kind, created_at, updated_at) VALUES ('s1', 'generic', 1, 1);"
                       "INSERT INTO numbers (id, sid, e164, sip_account_id, created_at, updated_at) "
                       "VALUES ('n9', 'S9', '+4021', 's1', 1, 1);"
                       "DELETE FROM sip_accounts WHERE id = 's1'"));
    EXPECT_EQ(count(c, "SELECT count(*) FROM numbers WHERE id = 'n9'"), 0);
}

// A file at version 3 with data the later migrations convert.
TEST(Migrations, VersionThreeDataIsConverted) {
    auto c = open_at_version(3).value();
    // The rows mix values to convert with ones that must survive: an id of a document that doesn't
    // exist, JSON columns that hold no JSON, and two failed documents with different error texts.
    ASSERT_TRUE(c.exec(R"SQL(
        INSERT INTO agents (id, name, language, stt, llm, tts, advanced, knowledge_doc_ids, created_at, updated_at) VALUES
          ('a1', 'A', 'ro-RO', '{}', '{}', '{}', '{"conversation":{"greeting_barge":"after_start"}}', '["d1","gone"]', 1, 1),
          ('a2', 'B', 'en-US', '{}', '{}', '{}', '{"conversation":{"greeting_barge":"never"}}', 'not json', 1, 1),
          ('a3', 'C', 'auto', '{}', '{}', '{}', 'not json', '[]', 1, 1);
        INSERT INTO documents (id, name, kind, source, status, error, chunk_count, progress, created_at, updated_at) VALUES
          ('d1', 'D1', 'txt', 's', 'error', 'Documentul nu conține text.', 3, 1, 10, 20),
          ('d2', 'D2', 'txt', 's', 'error', 'Altceva.', 0, 1, 10, 30);
        INSERT INTO settings (key, value) VALUES ('mask_numbers', 'true');
    )SQL"));
    ASSERT_TRUE(migrate_to(c, 23));
    // "after_start" is turned into "always", while the "never" of the second agent is left alone.
    EXPECT_EQ(scalar(c, "SELECT json_extract(advanced, '$.conversation.greeting_barge') FROM agents WHERE id = 'a1'"), "always");
    EXPECT_EQ(scalar(c, "SELECT json_extract(advanced, '$.conversation.greeting_barge') FROM agents WHERE id = 'a2'"), "never");
    // Only d1 becomes a rule, with an id made from agent and document. "gone" names no document,
    // and a list that isn't JSON gives no rules.
    EXPECT_EQ(scalar(c, "SELECT group_concat(id || '/' || doc_id || '/' || allow) FROM knowledge_access"), "a1:d1/d1/1");
    // The old column is emptied for all agents, also where it couldn't be read, so the rules are
    // the one source of access.
    EXPECT_EQ(count(c, "SELECT count(*) FROM agents WHERE knowledge_doc_ids <> '[]'"), 0);
    // The document that failed for having no text is queued again, with error, progress and chunk
    // count cleared. d2 failed with another text and keeps its error.
    EXPECT_EQ(scalar(c, "SELECT status || '/' || progress || '/' || coalesce(error, 'null') || '/' || chunk_count "
                        "FROM documents WHERE id = 'd1'"), "pending/0.0/null/0");
    EXPECT_EQ(scalar(c, "SELECT status FROM documents WHERE id = 'd2'"), "error");
    // Taken from updated_at, 30, and not from the creation time, 10.
    EXPECT_EQ(scalar(c, "SELECT modified_at FROM documents WHERE id = 'd2'"), "30");
    EXPECT_EQ(scalar(c, "SELECT value FROM settings WHERE key = 'mask_numbers'"), "false");
    // An "auto" agent becomes Romanian; the old switch is gone after migration 22.
    EXPECT_EQ(scalar(c, "SELECT language || ' ' || advanced FROM agents WHERE id = 'a3'"), "ro-RO {}");
    EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// A file at version 9 holds the first after-call tables, which migration 10 converts.
TEST(Migrations, VersionNineAfterCallTablesBecomeRunsAndSteps) {
    auto c = open_at_version(9).value();
    // Makes sure that the old tables exist at this version; otherwise finding them gone later
    // would prove nothing.
    EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('call_analysis', 'call_actions')"), 2);
    // c4 has an action but no analysis, and the actions are inserted out of creation order. The
    // number without a plus is older than the one with it, which matters for the caller keys.
    ASSERT_TRUE(c.exec(R"SQL(
        INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('a1', 'A', '{}', '{}', '{}', 1, 1);
        INSERT INTO numbers (id, sid, e164, created_at, updated_at) VALUES ('n2', 'S2', '0213001122', 1, 1), ('n1', 'S1', '+40213001122', 5, 5);
        INSERT INTO calls (id, agent_id, source, status, started_at, from_number, to_number) VALUES
          ('c1', 'a1', 'twilio', 'resolved', 100, '0722 000 111', NULL),
          ('c2', 'a1', 'sip', 'hangup', 200, 'anonymous', NULL),
          ('c3', NULL, 'test_voice', 'hangup', 300, '+40722000111', NULL),
          ('c4', 'a1', 'sip', 'hangup', 400, '0722 000 111', '100');
        INSERT INTO call_analysis (call_id, status, decision, reason, error, provider, updated_at, started_at) VALUES
          ('c1', 'done', 'ok', 'all good', NULL, 'openai', 50, 40),
          ('c2', 'running', NULL, NULL, NULL, NULL, 60, NULL),
          ('c3', 'error', 'fail', '', 'broke', NULL, 70, NULL);
        INSERT INTO call_actions (id, call_id, rule_id, kind, label, idem_key, spec, status, response, last_error, created_at, updated_at, finished_at) VALUES
          ('x2', 'c1', 'r', 'mcp', 'L2', 'k2', '{"server_id":"s1","server_name":"Srv","tool":"t","args":{"a":1}}', 'succeeded', 'done!', NULL, 20, 20, 21),
          ('x1', 'c1', 'r', 'webhook', 'Hook', 'k1', '{"body":{"b":2}}', 'failed', 'resp', 'err', 10, 10, 11),
          ('x3', 'c1', 'r', 'notify', 'N', 'k3', '{"title":"T","text":"X"}', 'pending', NULL, NULL, 30, 30, NULL),
          ('x4', 'c4', 'r', 'mcp', 'Only', 'k4', 'not json', 'running', NULL, NULL, 5, 5, NULL);
    )SQL"));
    ASSERT_TRUE(migrate_to(c, 23));
    EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name IN ('call_analysis', 'call_actions')"), 0);

    // Runs: one per analysed call, history columns filled by migration 11.
    EXPECT_EQ(scalar(c, "SELECT group_concat(call_id || '|' || run || '|' || status || '|' || coalesce(answer, 'null') || '|' "
                        "|| coalesce(agent_id, 'null') || '|' || created_at, ';') FROM (SELECT * FROM after_call_runs ORDER BY call_id)"),
              "c1|1|done|ok — all good|a1|40;c2|1|interrupted|null|a1|60;c3|1|error|fail|null|70");
    EXPECT_EQ(scalar(c, "SELECT error FROM after_call_runs WHERE call_id = 'c2'"),
              "Rularea începută de versiunea anterioară nu s-a terminat: rulează din nou manual dacă e nevoie.");
    // Steps: only for calls with a run, numbered by creation time.
    EXPECT_EQ(scalar(c, "SELECT group_concat(idx || '|' || coalesce(server_id, 'null') || '|' || server_name || '|' || tool || '|' "
                        "|| args || '|' || status || '|' || coalesce(result, 'null'), ';') FROM (SELECT * FROM after_call_steps "
                        "WHERE call_id = 'c1' ORDER BY idx)"),
              "0|null|Webhook|Hook|{\"b\":2}|failed|err;"
              "1|s1|Srv|t|{\"a\":1}|succeeded|done!;"
              "2|null|Notificare|N|{\"title\":\"T\",\"text\":\"X\"}|failed|Nu a mai rulat (versiunea anterioară a funcției).");
    // Its call has no run for the step to belong to, so the action is dropped.
    EXPECT_EQ(count(c, "SELECT count(*) FROM after_call_steps WHERE call_id = 'c4'"), 0);

    // Caller keys computed by migration 13, the home number being the oldest "+" number.
    EXPECT_EQ(scalar(c, "SELECT group_concat(id || '=' || coalesce(caller_key, 'null'), ',') FROM (SELECT * FROM calls ORDER BY id)"),
              "c1=40722000111,c2=null,c3=t:40722000111,c4=40722000111");
    EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// Steps left without a run row must get one made from what they hold, or they would belong to
// nothing.
TEST(Migrations, ElevenAddsRunsForStepsWithoutOne) {
    auto c = open_at_version(10).value();
    // The steps belong to run 2 and one has no end time, so the new row has to take the run number
    // from them and cope with the NULL.
    ASSERT_TRUE(c.exec(R"SQL(
        INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('a1', 'A', '{}', '{}', '{}', 1, 1);
        INSERT INTO calls (id, agent_id, source, status, started_at) VALUES ('c1', 'a1', 'sip', 'hangup', 1);
        INSERT INTO after_call_steps (call_id, run, idx, tool, status, started_at, finished_at) VALUES
          ('c1', 2, 0, 't', 'succeeded', 100, 150), ('c1', 2, 1, 't', 'failed', 120, NULL);
    )SQL"));
    ASSERT_TRUE(migrate_to(c, 11));
    // The start is the earliest step start, 100, and the end is the latest known step end, 150.
    // The agent comes from the call. The run counts as done although one of its steps failed.
    EXPECT_EQ(scalar(c, "SELECT run || '|' || status || '|' || agent_id || '|' || created_at || '|' || started_at || '|' "
                        "|| finished_at || '|' || updated_at FROM after_call_runs"),
              "2|done|a1|100|100|150|150");
    EXPECT_EQ(scalar(c, "SELECT error FROM after_call_runs"),
              "Rulare dintr-o versiune anterioară: s-au păstrat doar instrumentele apelate.");
}

// One agent and one number, each with the JSON it held before the migration, and the setting
// expected after it.
struct TimezoneCase {
    const char* agents_advanced;
    const char* number_schedule;
    const char* stored;  // "" when nothing is stored
};

class MigrationNineteen : public ::testing::TestWithParam<TimezoneCase> {};

// The zones kept in agents and numbers are replaced by one setting. Whatever is stored, the old
// keys must be gone from both tables.
TEST_P(MigrationNineteen, OneApplicationTimeZone) {
    const auto& k = GetParam();
    auto c = open_at_version(18).value();
    auto ins = c.execute("INSERT INTO agents (id, name, stt, llm, tts, advanced, created_at, updated_at) "
                         "VALUES ('a1', 'A', '{}', '{}', '{}', ?1, 1, 1)", k.agents_advanced);
    ASSERT_TRUE(ins);
    ASSERT_TRUE(c.execute("INSERT INTO numbers (id, sid, e164, schedule, created_at, updated_at) "
                          "VALUES ('n1', 'S1', '+40', ?1, 1, 1)", k.number_schedule));
    ASSERT_TRUE(migrate_to(c, 19));
    // The query gives an empty string when there is no row, which is how a case says that nothing
    // was stored.
    EXPECT_EQ(scalar(c, "SELECT value FROM settings WHERE key = 'timezone'"), k.stored);
    // json_type raises an error on text that isn't JSON, such as the schedule of the last case, so
    // json_valid has to be asked first.
    EXPECT_EQ(count(c, "SELECT count(*) FROM agents WHERE json_valid(advanced) AND json_type(advanced, '$.timezone') IS NOT NULL"), 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM numbers WHERE json_valid(schedule) AND json_type(schedule, '$.timezone') IS NOT NULL"), 0);
}

// Two equal zones, once the blanks are trimmed, are stored as a JSON string, hence the inner
// quotes. Rome against Paris gives no single answer and stores nothing. Europe/Bucharest, an empty
// zone and unreadable JSON store nothing either.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationNineteen,
    ::testing::Values(TimezoneCase{R"({"timezone":"Europe/Rome"})", R"({"timezone":" Europe/Rome "})", "\"Europe/Rome\""},
                      TimezoneCase{R"({"timezone":"Europe/Rome"})", R"({"timezone":"Europe/Paris"})", ""},
                      TimezoneCase{R"({"timezone":"Europe/Bucharest"})", "{}", ""},
                      TimezoneCase{R"({"timezone":""})", "not json", ""}));

// The old multilingual switch becomes a list of language profiles for agents that had it on, and
// the switch itself disappears for all.
TEST(Migrations, TwentyTwoGivesProfilesOnlyToSwitchingAgents) {
    install_agent_services({.legacy_profiles = [](const models::AgentInput& in) {
        std::vector<models::LanguageProfile> out;
        for (auto l : {models::AgentLanguage::ro_ro, models::AgentLanguage::en_us}) {
            if (l == in.language) continue;
            models::LanguageProfile p;
            p.language = l;
            p.tts = in.tts;
            p.stt = in.stt;
            out.push_back(p);
        }
        return out;
    }});
    auto c = open_at_version(21).value();
    // a1 has the switch on, a2 has it off, and a3 has it on with a speech setting that isn't JSON.
    ASSERT_TRUE(c.exec(R"SQL(
        INSERT INTO agents (id, name, language, stt, llm, tts, advanced, created_at, updated_at) VALUES
          ('a1', 'A', 'ro-RO', '{"kind":"cloud","provider":"deepgram","model":"nova-3","voice":null}', '{}',
           '{"kind":"cloud","provider":"elevenlabs","model":"m","voice":"v"}', '{"multilingual":true,"x":1}', 1, 1),
          ('a2', 'B', 'ro-RO', '{}', '{}', '{}', '{"multilingual":false}', 1, 1),
          ('a3', 'C', 'en-US', 'garbage', '{}', '{}', '{"multilingual":true}', 1, 1);
    )SQL"));
    ASSERT_TRUE(migrate_to(c, 22));
    // Romanian is the agent's own language, so just the English profile is left, with the provider
    // copied from the agent. The switch is gone from the JSON, but the unrelated key x is kept.
    EXPECT_EQ(scalar(c, "SELECT json_array_length(languages) || ' ' || json_extract(languages, '$[0].language') || ' ' "
                        "|| json_extract(languages, '$[0].stt.provider') || ' ' || advanced FROM agents WHERE id = 'a1'"),
              "1 en-US deepgram {\"x\":1}");
    EXPECT_EQ(scalar(c, "SELECT languages || ' ' || advanced FROM agents WHERE id = 'a2'"), "[] {}");
    // Unreadable speech settings don't stop the upgrade or cost the agent its profile.
    EXPECT_EQ(scalar(c, "SELECT json_extract(languages, '$[0].language') FROM agents WHERE id = 'a3'"), "ro-RO");
    // The installed function outlasts this test, so one that returns no profiles takes its place.
    install_agent_services({.legacy_profiles = [](const models::AgentInput&) {
        return std::vector<models::LanguageProfile>{};
    }});
}

TEST(Migrations, AFailedStepIsRolledBackAndRetriedNextTime) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    // The second migration creates its table before it fails, so there is something to roll back,
    // and the third shows whether the run stops there.
    const std::array<Migration, 3> broken{{{"0001_a", "CREATE TABLE a (x);"},
                                           {"0002_b", "CREATE TABLE b (x); INSERT INTO nowhere VALUES (1);"},
                                           {"0003_c", "CREATE TABLE c (x);"}}};
    auto c = Conn::open(":memory:").value();
    // Switched on beforehand to see that the runner leaves the connection's setting as it was,
    // even after a failure.
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys = ON"));
    auto r = run_migrations(c, broken, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::db);
    EXPECT_EQ(r.error().message, "Migration 0002_b failed: no such table: nowhere");
    // Migrations are committed one by one: the first stays, and the failed one leaves neither its
    // version nor table b.
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), "1");
    EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name = 'b'"), 0);
    EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), "1");

    // The first migration is listed again but must not run again, as creating table a twice would
    // fail. The retry starts at the second.
    const std::array<Migration, 3> fixed{{broken[0], {"0002_b", "CREATE TABLE b (x);"}, broken[2]}};
    ASSERT_TRUE(run_migrations(c, fixed, 3));
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), "3");
}

TEST(Migrations, BrokenReferencesAreReported) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    // Both rows of ch refer to parents that don't exist, so the reference check has two rows to
    // report.
    const std::array<Migration, 1> list{{{"0001_x", "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                                                    "CREATE TABLE ch (p INTEGER REFERENCES p(id));"
                                                    "INSERT INTO ch VALUES (7), (8);"}}};
    auto c = Conn::open(":memory:").value();
    auto r = run_migrations(c, list, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The migration left 2 invalid references.");
    // The version moves on although an error is returned: the check reports after the step is
    // stored, so a second run wouldn't repeat it.
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), "1");
}

// A file that already holds references naming no row (kept at start, or rows deleted by hand) still
// upgrades; a migration that adds one more is still refused.
TEST(Migrations, OnlyReferencesAMigrationLeavesAreReported) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const Migration first{"0001_x", "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                                    "CREATE TABLE ch (p INTEGER REFERENCES p(id));"};
    // error is nullptr where the upgrade must succeed.
    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        {"CREATE TABLE q (x);", nullptr},
        {"INSERT INTO ch VALUES (9);", "The migration left 1 invalid references."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        auto c = Conn::open(":memory:").value();
        ASSERT_TRUE(run_migrations(c, std::array{first}, 1));
        // Two broken references from outside any migration, present before the second one starts.
        ASSERT_TRUE(c.exec("INSERT INTO ch VALUES (7), (8)"));
        const std::array<Migration, 2> list{{first, {"0002_y", k.sql}}};
        auto r = run_migrations(c, list, 2);
        if (k.error) {
            ASSERT_FALSE(r);
            // Three rows are broken by now, but only the one that this migration added is counted.
            EXPECT_EQ(r.error().message, k.error);
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
        // As above, the version is reached in both cases, with or without the error.
        EXPECT_EQ(scalar(c, "PRAGMA user_version"), "2");
    }
}

TEST(Migrations, CurrentAndNewerFilesRunNothing) {
    auto c = open_at_version(23).value();
    ASSERT_TRUE(migrate_to(c, 23));
    // A version beyond the target, as a newer program would leave it. Migrating must succeed
    // without running anything or lowering the number.
    ASSERT_TRUE(c.exec("PRAGMA user_version = 30"));
    ASSERT_TRUE(migrate_to(c, 23));
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), "30");
}

// The file as the real sqlite3 program sees it.
TEST(Migrations, TheSqliteProgramFindsAConsistentFile) {
    // The shell finds out whether the program is there; the test is skipped without it, since this
    // isn't a fault of the database.
    if (std::system("command -v sqlite3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 is not installed";
    TempDir dir;
    { ASSERT_TRUE(test::open_fresh(dir)); }
    // The shell takes the SQL in single quotes, so the text value inside is written with double
    // quotes, which SQLite accepts as a string when no column has that name.
    const std::string cmd = "sqlite3 " + dir.file("vortell.sqlite").string() +
                            " 'PRAGMA integrity_check; PRAGMA foreign_key_check; PRAGMA user_version; "
                            "SELECT count(*) FROM sqlite_master WHERE type = \"table\";'";
    // The pipe is owned by a pointer that calls pclose, so it is closed also when an assertion
    // leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
    // 16 tables of ours plus the library's sqlite_sequence.
    EXPECT_EQ(out, "ok\n28\n17\n");
}

}  // namespace
}  // namespace vortell::db
