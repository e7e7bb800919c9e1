// The start-up repair of damaged keys and references, over a database damaged the way the sqlite3
// shell leaves one (checks of references off): every kind of damaged key in the tables named by
// text ids, references stored as BLOBs beside intact keys, and references that name nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/key_repair.h"
#include "db_support.h"

namespace vortell::db {
namespace {

using test::count;
using test::scalar;

class KeyRepairTest : public ::testing::Test {
protected:
    test::TempDir dir;
    DbPtr db = test::open_fresh(dir);

    void sql(const std::string& script) {
        auto r = db->with([&](Conn& c) { return c.exec(script); });
        ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << script;
    }
    std::int64_t n(const std::string& query) {
        return db->with([&](Conn& c) -> Result<std::int64_t> { return count(c, query); }).value_or(-1);
    }
    std::string text(const std::string& query) {
        return db->with([&](Conn& c) -> Result<std::string> { return scalar(c, query); }).value_or("?");
    }
    Result<KeyRepair> repair() {
        return db->with([](Conn& c) { return repair_damaged_keys(c); });
    }
    // The rows `PRAGMA foreign_key_check` lists, as "table rowid".
    std::vector<std::string> broken() {
        return db
            ->with([](Conn& c) {
                return c.query_all("SELECT \"table\" || ' ' || rowid FROM pragma_foreign_key_check ORDER BY 1",
                                   [](const Row& r) { return r.text(0); });
            })
            .value_or(std::vector<std::string>{"?"});
    }
};

// Rows written with the checks off. Calls: C1's id alone a BLOB (its turns as a BLOB and as text);
// an id that is not UTF-8 (its turns the same, and one as a BLOB of the same bytes); C3 intact with
// turns and an after-call run whose call_id alone is a BLOB, one of them clashing with a turn kept
// as text; a BLOB C4 beside the text C4; an empty id; a NULL id. An agent, a number, a SIP account,
// a version and an access rule whose ids are BLOBs of their own text; a document whose BLOB id is
// no plain name; a folder with an empty id; a tool server whose id is not UTF-8. References that
// name nothing: a turn's BLOB, a turn's text, an after-call run's agent (which outlives agents).
// Settings: a BLOB key that is free, one whose text a row holds.
constexpr const char* kDamage = R"(
PRAGMA foreign_keys = OFF;
DROP TRIGGER IF EXISTS calls_caller_key_insert;
INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES (X'4147454E54', 'Ana', '{}', '{}', '{}', 0, 0);
INSERT INTO sip_accounts (id, kind, created_at, updated_at) VALUES (X'5331', 'generic', 0, 0);
INSERT INTO numbers (id, provider, sid, e164, agent_id, sip_account_id, created_at, updated_at)
  VALUES (X'4E31', 'sip', 'sid1', '+40700000001', 'AGENT', X'5331', 0, 0);
INSERT INTO knowledge_folders (id, parent_id, name, created_at, updated_at) VALUES ('', NULL, 'top', 0, 0);
INSERT INTO knowledge_folders (id, parent_id, name, created_at, updated_at) VALUES ('F2', '', 'inner', 0, 0);
INSERT INTO documents (id, name, kind, source, created_at, updated_at, folder_id)
  VALUES (CAST('../up' AS BLOB), 'doc', 'txt', 'x.txt', 0, 0, '');
INSERT INTO chunks (doc_id, idx, text, embedding) VALUES (CAST('../up' AS BLOB), 0, 'a', X'00');
INSERT INTO chunks (doc_id, idx, text, embedding) VALUES ('../up', 1, 'b', X'00');
INSERT INTO doc_versions (id, doc_id, content, size_bytes, created_at) VALUES (X'5631', CAST('../up' AS BLOB), 'a', 1, 0);
INSERT INTO knowledge_access (id, agent_id, folder_id, doc_id) VALUES (X'4B31', X'4147454E54', NULL, CAST('../up' AS BLOB));
INSERT INTO mcp_servers (id, prefix, created_at, updated_at) VALUES (CAST(X'6D35FF' AS TEXT), 'crm', 0, 0);
INSERT INTO calls (id, agent_id, source, status, started_at) VALUES (X'4331', 'AGENT', 'sip', 'resolved', 1);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (X'4331', 0, 'caller', 'a', 0), (X'4331', 1, 'agent', 'b', 1),
  ('C1', 2, 'caller', 'c', 2);
INSERT INTO calls (id, source, status, started_at) VALUES (CAST(X'6335FF' AS TEXT), 'sip', 'resolved', 2);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (CAST(X'6335FF' AS TEXT), 0, 'caller', 'a', 0),
  (X'6335FF', 1, 'agent', 'b', 1);
INSERT INTO after_call_runs (call_id, run, agent_id, status, created_at, updated_at)
  VALUES (CAST(X'6335FF' AS TEXT), 1, X'4147454E54', 'done', 0, 0);
INSERT INTO after_call_steps (call_id, run, idx, server_id, tool, status, started_at)
  VALUES (CAST(X'6335FF' AS TEXT), 1, 0, CAST(X'6D35FF' AS TEXT), 't', 'succeeded', 0);
INSERT INTO calls (id, source, status, started_at) VALUES ('C3', 'sip', 'resolved', 3);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('C3', 0, 'caller', 'a', 0), (X'4333', 0, 'caller', 'copy', 0),
  (X'4333', 1, 'agent', 'b', 1), (X'4333', 2, 'caller', 'c', 2);
INSERT INTO after_call_runs (call_id, run, agent_id, status, created_at, updated_at) VALUES (X'4333', 1, 'nobody', 'done', 0, 0);
INSERT INTO calls (id, source, status, started_at) VALUES ('C4', 'sip', 'resolved', 4), (X'4334', 'sip', 'resolved', 5);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('C4', 0, 'caller', 'text', 0), (X'4334', 0, 'caller', 'blob', 0);
INSERT INTO calls (id, source, status, started_at) VALUES ('', 'sip', 'resolved', 6), (NULL, 'sip', 'resolved', 7);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('', 0, 'caller', 'empty', 0);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (X'5A5A', 0, 'caller', 'nobody', 0), ('GONE', 0, 'caller', 'x', 0);
INSERT INTO settings (key, value) VALUES (X'782E637573746F6D', '1'), ('x.taken', '1'), (CAST('x.taken' AS BLOB), '2');
PRAGMA foreign_keys = ON;
)";

TEST_F(KeyRepairTest, EveryKeyReadsAsTextAndEveryReferenceThatNamesARowFindsIt) {
    sql(kDamage);
    const auto r = repair();
    ASSERT_TRUE(r.has_value()) << r.error().message;

    // Keys set back to their own text, with what points to them as a BLOB or as text.
    EXPECT_EQ(n("SELECT count(*) FROM call_turns WHERE call_id = 'C1'"), 3);
    EXPECT_EQ(n("SELECT count(*) FROM calls WHERE agent_id = 'AGENT'"), 1);
    EXPECT_EQ(text("SELECT agent_id FROM after_call_runs WHERE run = 1 AND typeof(agent_id) = 'text' AND agent_id = 'AGENT'"),
              "AGENT");
    EXPECT_EQ(n("SELECT count(*) FROM numbers WHERE id = 'N1' AND sip_account_id = 'S1' AND agent_id = 'AGENT'"), 1);
    EXPECT_EQ(n("SELECT count(*) FROM doc_versions WHERE id = 'V1'"), 1);
    EXPECT_EQ(n("SELECT count(*) FROM knowledge_access WHERE id = 'K1' AND agent_id = 'AGENT'"), 1);
    EXPECT_EQ(n("SELECT count(*) FROM settings WHERE key = 'x.custom'"), 1);

    // Fresh ids where the bytes are no text, or a text another row holds, or no plain name for a
    // document's file; what pointed to them follows.
    const auto not_utf8 = text("SELECT call_id FROM after_call_runs WHERE status = 'done' AND agent_id = 'AGENT'");
    EXPECT_EQ(not_utf8.size(), 8u) << not_utf8;
    EXPECT_EQ(n("SELECT count(*) FROM call_turns WHERE call_id = '" + not_utf8 + "'"), 2);
    const auto server = text("SELECT id FROM mcp_servers");
    EXPECT_EQ(server.size(), 36u);
    EXPECT_EQ(text("SELECT server_id FROM after_call_steps"), server);
    const auto blob_c4 = text("SELECT call_id FROM call_turns WHERE text = 'blob'");
    EXPECT_NE(blob_c4, "C4");
    EXPECT_EQ(n("SELECT count(*) FROM calls WHERE id = '" + blob_c4 + "' AND started_at = 5"), 1);
    EXPECT_EQ(text("SELECT call_id FROM call_turns WHERE text = 'text'"), "C4");
    const auto doc = text("SELECT id FROM documents");
    EXPECT_EQ(doc.size(), 36u) << doc;
    EXPECT_EQ(n("SELECT count(*) FROM chunks WHERE doc_id = '" + doc + "'"), 2);
    EXPECT_EQ(n("SELECT count(*) FROM doc_versions WHERE doc_id = '" + doc + "'"), 1);
    EXPECT_EQ(n("SELECT count(*) FROM knowledge_access WHERE doc_id = '" + doc + "'"), 1);
    const auto top = text("SELECT id FROM knowledge_folders WHERE name = 'top'");
    EXPECT_EQ(top.size(), 36u);
    EXPECT_EQ(text("SELECT parent_id FROM knowledge_folders WHERE id = 'F2'"), top);
    EXPECT_EQ(text("SELECT folder_id FROM documents"), top);
    const auto empty = text("SELECT id FROM calls WHERE started_at = 6");
    EXPECT_EQ(empty.size(), 8u);
    EXPECT_EQ(text("SELECT call_id FROM call_turns WHERE text = 'empty'"), empty);
    EXPECT_EQ(text("SELECT id FROM calls WHERE started_at = 7").size(), 8u);

    // The references of an intact call stored as BLOBs find it, but the one that would replace a
    // turn already there stays as it was, as do the references that name nothing.
    EXPECT_EQ(n("SELECT count(*) FROM call_turns WHERE call_id = 'C3'"), 3);
    EXPECT_EQ(text("SELECT text FROM call_turns WHERE call_id = 'C3' AND idx = 0"), "a");
    EXPECT_EQ(text("SELECT call_id FROM after_call_runs WHERE agent_id = 'nobody'"), "C3");
    EXPECT_EQ(text("SELECT typeof(call_id) FROM call_turns WHERE text = 'copy'"), "blob");
    EXPECT_EQ(text("SELECT typeof(call_id) || ' ' || hex(call_id) FROM call_turns WHERE text = 'nobody'"), "blob 5A5A");
    EXPECT_EQ(text("SELECT call_id FROM call_turns WHERE text = 'x'"), "GONE");

    // Nothing is left damaged but what names no row; no row was removed.
    for (const char* table : {"agents", "calls", "numbers", "sip_accounts", "mcp_servers", "knowledge_folders", "documents",
                              "doc_versions", "knowledge_access"}) {
        EXPECT_EQ(n(std::string("SELECT count(*) FROM ") + table + " WHERE typeof(id) <> 'text' OR id = '' OR "
                                                                   "instr(CAST(id AS BLOB), X'FF') > 0"),
                  0)
            << table;
    }
    EXPECT_EQ(n("SELECT count(*) FROM calls"), 7);
    EXPECT_EQ(n("SELECT count(*) FROM call_turns"), 14);
    EXPECT_EQ(broken().size(), 3u) << "the clashing copy, the BLOB and the text that name no call";
    EXPECT_EQ(n("SELECT count(*) FROM pragma_foreign_key_check WHERE \"table\" <> 'call_turns'"), 0);
    EXPECT_EQ(n("SELECT count(*) FROM settings WHERE typeof(key) = 'blob'"), 1);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'x.taken'"), "1");
    EXPECT_EQ(n("PRAGMA foreign_keys"), 1);

    EXPECT_EQ(r->keys_restored, 7u);  // agent, SIP account, number, version, access rule, C1, x.custom
    EXPECT_EQ(r->keys_renewed, 7u);   // calls not UTF-8, BLOB C4, empty, NULL; document, folder, tool server
    EXPECT_EQ(r->references_restored, 3u);  // C3's two turns and its run
    EXPECT_EQ(r->dangling, 3u);
    EXPECT_EQ(r->settings_unreadable, 1u);

    // A second start finds nothing to do and writes nothing; it names the same three again.
    const auto before = n("SELECT total_changes()");
    const auto again = repair();
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->keys_restored + again->keys_renewed + again->references_moved + again->references_restored, 0u);
    EXPECT_EQ(again->dangling, 3u);
    EXPECT_EQ(n("SELECT total_changes()"), before);
}

// A repair that fails half-way (here a statement the database refuses) leaves every row as it was
// and the checks of references on.
TEST_F(KeyRepairTest, AFailedRepairChangesNothing) {
    sql(kDamage);
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON calls BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto turns_before = text("SELECT group_concat(quote(call_id), ',') FROM (SELECT call_id FROM call_turns ORDER BY rowid)");
    EXPECT_FALSE(repair().has_value());
    EXPECT_EQ(text("SELECT group_concat(quote(call_id), ',') FROM (SELECT call_id FROM call_turns ORDER BY rowid)"), turns_before);
    EXPECT_EQ(n("SELECT count(*) FROM agents WHERE typeof(id) = 'blob'"), 1);
    EXPECT_EQ(n("PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace vortell::db
