/*
 * Checks the SQL functions the schema relies on and the encodings of values kept in columns. The
 * caller key is tested mainly through the triggers on calls: a row is inserted or updated and the
 * stored key is read back, so the function and the trigger's choice of arguments are covered
 * together. The folding functions are called from plain SELECT statements, and the enum and JSON
 * helpers directly from C++. The tests that need a database each open their own at schema 23.
 */
#include <gtest/gtest.h>

#include "db/encoding.h"
#include "db/functions.h"
#include "db/migrations.h"
#include "db_support.h"
#include "models/agent.h"

namespace vortell::db {
namespace {

using test::count;
using test::scalar;

// One call row and the key it must get. The key depends on the caller's number, the number called,
// the oldest stored number with a plus and the source of the call.
struct KeyCase {
    const char* from;  // nullptr: NULL
    const char* to;
    const char* home;  // oldest stored "+" number, nullptr: none stored
    const char* source;
    const char* key;  // nullptr: NULL
};

class CallerKeyTrigger : public ::testing::TestWithParam<KeyCase> {};

// Every case goes through the insert trigger, as every call row does.
TEST_P(CallerKeyTrigger, GivesTheCallersKey) {
    const auto& k = GetParam();
    auto c = open_at_version(23).value();
    // Three stored numbers surround the choice: the oldest, 100, has no plus and must be passed
    // over, and the newest, a +39 number, must lose to k.home. Picking either wrong one would
    // change the country code in the key.
    if (k.home != nullptr) {
        ASSERT_TRUE(c.execute("INSERT INTO numbers (id, sid, e164, created_at, updated_at) VALUES ('n0', 'S0', '100', 0, 0)"));
        ASSERT_TRUE(c.execute("INSERT INTO numbers (id, sid, e164, created_at, updated_at) VALUES ('n1', 'S1', ?1, 1, 1)", k.home));
        ASSERT_TRUE(c.execute("INSERT INTO numbers (id, sid, e164, created_at, updated_at) VALUES ('n2', 'S2', '+39061234567', 2, 2)"));
    }
    // Turns a null pointer into an SQL NULL, which is a different input from the empty string that
    // one of the cases passes.
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    ASSERT_TRUE(c.execute("INSERT INTO calls (id, source, status, started_at, from_number, to_number) "
                          "VALUES ('c1', ?1, 'hangup', 1, ?2, ?3)",
                          k.source, opt(k.from), opt(k.to)));
    // scalar returns "" for NULL, so the query names NULL explicitly; otherwise a missing key and
    // an empty one would look the same.
    EXPECT_EQ(scalar(c, "SELECT coalesce(caller_key, '<null>') FROM calls"), k.key ? k.key : "<null>");
}

// 0722 000 111 called on a +40 number loses its leading 0 and gains 40, giving 40722000111. When
// the called number is 100, the stored home number supplies the 40; with neither, the key stays
// 722000111. A number already written with + or 00 takes no country code from elsewhere. Words,
// SIP addresses, all zeros and fewer than six digits give NULL. Test sources put t: in front,
// which keeps their keys apart from those of real callers.
INSTANTIATE_TEST_SUITE_P(
    Examples, CallerKeyTrigger,
    ::testing::Values(KeyCase{"+40 722 000 111", "100", nullptr, "twilio", "40722000111"},
                      KeyCase{"0040722000111", nullptr, nullptr, "sip", "40722000111"},
                      KeyCase{"0722 000 111", "+40213001122", nullptr, "sip", "40722000111"},
                      KeyCase{"0722 000 111", "100", "+40213001122", "sip", "40722000111"},
                      KeyCase{"0722 000 111", "100", nullptr, "sip", "722000111"},
                      KeyCase{"40722000111", "+40213001122", nullptr, "sip", "40722000111"},
                      KeyCase{"+0722000111", "+40213001122", nullptr, "sip", "722000111"},
                      KeyCase{"anonymous", "+40213001122", nullptr, "sip", nullptr},
                      KeyCase{"Restricted", nullptr, nullptr, "sip", nullptr},
                      KeyCase{"sip:alice@example.com", nullptr, nullptr, "sip", nullptr},
                      KeyCase{"12345", nullptr, nullptr, "sip", nullptr},
                      KeyCase{"123456", nullptr, nullptr, "sip", "123456"},
                      KeyCase{"000000", nullptr, nullptr, "test_chat", nullptr},
                      KeyCase{nullptr, "+40213001122", nullptr, "sip", nullptr},
                      KeyCase{"", nullptr, nullptr, "sip", nullptr},
                      KeyCase{"0722 000 111", "+40213001122", nullptr, "test_voice", "t:40722000111"},
                      KeyCase{"+40722000111", nullptr, nullptr, "test_chat", "t:40722000111"}));

TEST(CallerKey, AbsentSourceCountsAsEmpty) {
    // The source is the third argument and the home number the fourth. An empty source in C++ and
    // a NULL one in SQL both give the key without t:.
    EXPECT_EQ(caller_key("0722 000 111", "+40213001122", "", std::nullopt), "40722000111");
    auto c = open_at_version(23).value();
    EXPECT_EQ(scalar(c, "SELECT caller_key('0722 000 111', '+40213001122', NULL, NULL)"), "40722000111");
}

TEST(CallerKey, UpdateTriggerFollowsOnlyTheNumbersAndSource) {
    auto c = open_at_version(23).value();
    ASSERT_TRUE(c.exec("INSERT INTO calls (id, source, status, started_at, from_number) VALUES ('c1', 'sip', 'live', 1, '0722000111')"));
    // Neither a called number nor a stored one exists yet, so there is no country code to add.
    EXPECT_EQ(scalar(c, "SELECT caller_key FROM calls"), "722000111");
    // A later home number does not touch stored keys; a change of another column neither.
    ASSERT_TRUE(c.exec("INSERT INTO numbers (id, sid, e164, created_at, updated_at) VALUES ('n1', 'S1', '+40213001122', 1, 1);"
                       "UPDATE calls SET summary = 'x'"));
    EXPECT_EQ(scalar(c, "SELECT caller_key FROM calls"), "722000111");
    // Changing the source computes the key afresh, and this time the stored +40 number is there:
    // the key gains both t: and the 40.
    ASSERT_TRUE(c.exec("UPDATE calls SET source = 'test_voice'"));
    EXPECT_EQ(scalar(c, "SELECT caller_key FROM calls"), "t:40722000111");
    // A number that stops being usable clears the key, so the old one does not linger on the row.
    ASSERT_TRUE(c.exec("UPDATE calls SET from_number = 'unknown'"));
    EXPECT_EQ(scalar(c, "SELECT coalesce(caller_key, 'null') FROM calls"), "null");
}

TEST(SqlFunctions, FoldAndArgumentTypes) {
    auto c = open_at_version(23).value();
    EXPECT_EQ(scalar(c, "SELECT ro_fold('Ștefan Țară ÎNCĂLȚĂMINTE')"), "stefan tara incaltaminte");
    EXPECT_EQ(scalar(c, "SELECT coalesce(ro_fold(NULL), 'null')"), "null");
    // The brackets tell an empty result from NULL, which scalar would also return as "".
    EXPECT_EQ(scalar(c, "SELECT '[' || ro_fold('') || ']'"), "[]");
    // SQLite's lower() leaves "Ș" alone; fold_case folds it and keeps its comma.
    EXPECT_EQ(scalar(c, "SELECT lower('ȘTEFAN') || '|' || fold_case('ȘTEFAN Țară')"), "Ștefan|ștefan țară");
    EXPECT_EQ(scalar(c, "SELECT coalesce(fold_case(NULL), 'null')"), "null");
    // Integers, reals and blobs are refused rather than converted to text. A phone number passed
    // as an integer, for instance, would already have lost its leading zeros.
    for (const char* sql : {"SELECT ro_fold(5)", "SELECT fold_case(5)", "SELECT ro_fold(x'00')",
                            "SELECT caller_key(722000111, NULL, 'sip', NULL)",
                            "SELECT legacy_language_profiles('ro-RO', 1.5, '', '')"}) {
        auto r = c.query_opt(sql, [](const Row& row) { return row.opt_text(0); });
        EXPECT_FALSE(r) << sql;
    }
}

TEST(SqlFunctions, LegacyProfilesNeverFail) {
    // Unknown language codes and broken JSON give an empty list, not an error, so one bad old row
    // can't stop a statement that converts many.
    EXPECT_EQ(legacy_language_profiles("", "", "", ""), "[]");
    EXPECT_EQ(legacy_language_profiles("xx", "{", "[1]", "not json"), "[]");
}

TEST(Encodings, EnumsAreTheirExactJsonStrings) {
    using models::AgentStatus;
    EXPECT_EQ(enum_from_str<AgentStatus>("active").value(), AgentStatus::active);
    // Matching is exact: no change of case, no trimming, and quotes or a backslash inside the
    // value are ordinary characters, not JSON syntax. A mismatch is reported as a database error.
    for (const char* bad : {"Active", " active", "active ", "\"active\"", "a\\b", ""}) {
        auto r = enum_from_str<AgentStatus>(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, ErrorCode::db);
    }
    // Every stored string reads back, and the schema's CHECK accepts it.
    auto c = open_at_version(23).value();
    for (auto lang : {models::AgentLanguage::ro_ro, models::AgentLanguage::en_us, models::AgentLanguage::it_it,
                      models::AgentLanguage::es_es, models::AgentLanguage::auto_}) {
        const std::string s = enum_to_str(lang);
        EXPECT_EQ(enum_from_str<models::AgentLanguage>(s).value(), lang);
        // ?1 fills both id and language, so each language gets a row with its own id and one value
        // to bind is enough.
        EXPECT_TRUE(c.execute("INSERT INTO agents (id, name, language, stt, llm, tts, created_at, updated_at) "
                              "VALUES (?1, 'x', ?1, '{}', '{}', '{}', 1, 1)", s)) << s;
    }
}

TEST(Encodings, JsonColumnsAreCompactAndStrict) {
    EXPECT_EQ(to_json(std::vector<std::string>{}).value(), "[]");
    EXPECT_EQ(to_json(std::vector<std::string>{"a", "b"}).value(), "[\"a\",\"b\"]");
    // White space after the value is accepted, but anything else after it makes the whole column
    // unreadable.
    EXPECT_TRUE(from_json<std::vector<std::string>>("[]  \n").has_value());
    auto trailing = from_json<std::vector<std::string>>("[] x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().code, ErrorCode::db);
    EXPECT_NE(trailing.error().message.find("Conversion error"), std::string::npos);
    models::StageConfig s{models::StageKind::local, "local_piper", "m", std::nullopt};
    // The whole string is compared, so the order of the keys is fixed too, and an absent voice is
    // written as null, not left out.
    EXPECT_EQ(to_json(s).value(), R"({"kind":"local","provider":"local_piper","model":"m","voice":null})");
    // Bytes that are not UTF-8 (a damaged row read and written back) are stored as U+FFFD.
    EXPECT_EQ(to_json(std::string("\xff\xfe")).value(), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vortell::db
