// Migration 28 on a schema-27 database that a previous version's import filled: labels, numbers,
// addresses and settings come to their bounds, and a tool turn's stored form of 10 MiB is bounded
// as an import bounds it. The bounds are this test's own: a label of 120 characters, a number of
// 64, an address of 2,048, a sentence of a stored form of 16,200.
#include <gtest/gtest.h>

#include "core/json.h"
#include "db/db_support.h"
#include "db/migrations.h"

namespace vortell::db {
namespace {

using test::count;

TEST(TextBoundsV28, ASchema27DatabasesLabelsNumbersAddressesAndToolFormsComeToTheirBounds) {
    auto c = open_at_version(27).value();
    const std::string label(8 * 1024 * 1024, 'L');
    const std::string phone = "+40" + std::string(4 * 1024 * 1024, '7');
    const std::string url = "https://example.org/" + std::string(4 * 1024 * 1024, 'u');
    const std::string form = "\x1ev1" + json::Value{{"ro", std::string(5 * 1024 * 1024, 'r')}, {"en", std::string(5 * 1024 * 1024, 'e')}}.dump();
    ASSERT_TRUE(c.execute("INSERT INTO sip_accounts (id, kind, label, created_at, updated_at) VALUES ('s1', 'generic', ?1, 1, 1)", label));
    ASSERT_TRUE(c.execute("INSERT INTO numbers (id, sid, e164, label, last_forwarded_from, created_at, updated_at) "
                          "VALUES ('n1', 'sid1', ?2, ?1, ?2, 1, 1)",
                          label, phone));
    ASSERT_TRUE(c.execute("INSERT INTO calls (id, source, status, started_at, from_number, to_number, forwarded_from, trunk) "
                          "VALUES ('c1', 'sip', 'resolved', 1, ?1, ?1, ?1, ?2)",
                          phone, label));
    ASSERT_TRUE(c.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('c1', 0, 'tool', ?1, 0)", form));
    ASSERT_TRUE(c.execute("INSERT INTO agents (id, name, stt, llm, tts, webhooks, created_at, updated_at) "
                          "VALUES ('a1', 'Ana', '{}', '{}', '{}', ?1, 1, 1)",
                          json::Value{{"post_call_url", url}}.dump()));
    ASSERT_TRUE(c.execute("INSERT INTO settings (key, value) VALUES ('public_url', ?1)", json::Value(url).dump()));
    ASSERT_TRUE(migrate_to(c, 28));

    EXPECT_EQ(count(c, "SELECT length(label) FROM sip_accounts"), 120);
    EXPECT_EQ(count(c, "SELECT length(label) FROM numbers"), 120);
    EXPECT_EQ(count(c, "SELECT max(length(e164), length(last_forwarded_from)) FROM numbers"), 64);
    EXPECT_EQ(count(c, "SELECT max(length(from_number), length(to_number), length(forwarded_from)) FROM calls"), 64);
    EXPECT_EQ(count(c, "SELECT length(trunk) FROM calls"), 120);
    EXPECT_EQ(count(c, "SELECT length(webhooks ->> '$.post_call_url') FROM agents"), 2'048);
    EXPECT_EQ(count(c, "SELECT length(value ->> '$') FROM settings WHERE key = 'public_url'"), 2'048);
    // The form keeps a sentence per language, each cut to 16,200 characters.
    EXPECT_LT(count(c, "SELECT length(text) FROM call_turns"), 4 * 16'200 + 200);
    EXPECT_EQ(count(c, "SELECT length(text ->> '$.en') FROM (SELECT substr(text, 4) AS text FROM call_turns)"), 16'200);
}

}  // namespace
}  // namespace vortell::db
