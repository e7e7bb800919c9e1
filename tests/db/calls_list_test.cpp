/*
 * Checks how stored calls are listed, searched, counted per caller and selected for deletion,
 * against a test database filled with known rows. The fixture fills it before each of its tests,
 * and the expected ids and totals follow from the arithmetic on the loop index there, so a change
 * to the seeding shifts many expectations at once. Tests that need a special row add it with a
 * later start time, which puts it ahead of the seeded ones. The summary test at the end uses its
 * own database and watches the rows SQLite produces.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "calls_support.h"

namespace vortell::db {
namespace {

using models::CallFilter;
using test::put_call;
using test::put_turn;
using test::RawCall;

// 36 calls: ids K00..K35, started at 1000 * i, alternating agents and sources, every fourth a
// test call, every sixth live; plus a few calls made for the search.
class CallList : public ::testing::Test {
protected:
    test::CallsDb t;
    // Must stay declared after `t`: members are initialised in declaration order, and this
    // reference is taken from `t`.
    Conn& c = t.conn();

    void SetUp() override {
        test::put_agent(c, "a1", "Ana");
        test::put_agent(c, "a2", "Bogdan");
        for (int i = 0; i < 36; ++i) {
            RawCall k;
            k.id = fmt::format("K{:02}xxxxx", i);
            k.agent_id = i % 2 == 0 ? "a1" : "a2";
            k.agent_name = i % 2 == 0 ? "Ana" : "Bogdan";
            // Test calls have odd indexes, so all nine belong to a2 and the 18 calls of a1 are
            // real.
            k.source = i % 4 == 3 ? "test_voice" : "twilio";
            // Gives 6 live, 12 resolved and 18 hangup calls. The live indexes (5, 11, 17, ...) are
            // never multiples of three, so the two conditions do not compete.
            k.status = i % 6 == 5 ? "live" : (i % 3 == 0 ? "resolved" : "hangup");
            // K00, K09, K18 and K27 get an outcome. All four are resolved, which lets a filter
            // tell resolved calls with an outcome from those without.
            k.outcome = i % 9 == 0 ? std::optional<std::string>("achieved") : std::nullopt;
            k.started_at = 1000 * i;
            // Five numbers shared by 36 calls, so each caller has several calls, spread over both
            // agents.
            k.from_number = fmt::format("+40 722 000 {:03}", i % 5);
            put_call(c, k);
        }
        // The search calls start after K35 (35,000), so they lead every unfiltered list, and they
        // bring the total to 43.
        put_call(c, RawCall{.id = "SRCH0001", .agent_name = "Ștefan", .started_at = 100'000});
        put_call(c, RawCall{.id = "SRCH0002", .started_at = 100'001, .summary = "Vorbit cu ȘTEFAN"});
        put_call(c, RawCall{.id = "SRCH0003", .started_at = 100'002});
        put_turn(c, "SRCH0003", 0, "caller", "Bună, sunt Stefan");
        put_call(c, RawCall{.id = "SRCH0004", .started_at = 100'003, .summary = "reducere 50% azi"});
        put_call(c, RawCall{.id = "SRCH0005", .started_at = 100'004, .summary = "cod a_b"});
        put_call(c, RawCall{.id = "SRCH0006", .started_at = 100'005, .summary = "cod axb 500"});
        put_call(c, RawCall{.id = "SRCH0007", .from_number = "+40 733 999 111", .started_at = 100'006});
    }

    // Ids in the order the list returns them, for one page only. A failed query is reported as a
    // test failure and yields an empty vector, so the caller goes on without touching a missing
    // page.
    std::vector<std::string> ids(const CallFilter& f) {
        auto page = calls::list(c, f);
        EXPECT_TRUE(page.has_value()) << page.error().message;
        std::vector<std::string> out;
        if (page) {
            for (const auto& call : page->items) out.push_back(call.id);
        }
        return out;
    }
    // Returns a set because these checks are about which calls match, not their order. The page
    // size of 200 holds all 43 calls; with the default of 25, matches could be cut off.
    std::set<std::string> query(const std::string& q) {
        CallFilter f;
        f.query = q;
        f.page_size = 200;
        auto v = ids(f);
        return {v.begin(), v.end()};
    }
};

TEST_F(CallList, PagesNewestFirstWithBounds) {
    auto all = calls::list(c, CallFilter{}).value();
    EXPECT_EQ(all.total, 43u);
    EXPECT_EQ(all.page, 1u);
    EXPECT_EQ(all.page_size, 25u);
    ASSERT_EQ(all.items.size(), 25u);
    EXPECT_EQ(all.items.front().id, "SRCH0007");

    CallFilter f;
    f.agent_id = "a1";
    f.page = 2;
    f.page_size = 5;
    auto p2 = calls::list(c, f).value();
    EXPECT_EQ(p2.total, 18u);
    ASSERT_EQ(p2.items.size(), 5u);
    EXPECT_EQ(p2.items.front().id, "K24xxxxx");  // a1 calls newest first: 34,32,30,28,26 | 24
    // 18 calls at 5 a page end on page 4. A page past the end is empty, yet it still reports the
    // full total.
    f.page = 9;
    auto beyond = calls::list(c, f).value();
    EXPECT_TRUE(beyond.items.empty());
    EXPECT_EQ(beyond.total, 18u);

    struct Bound {
        std::optional<std::uint32_t> page, size;
        std::uint32_t want_page, want_size;
    };
    // Zero is raised to 1 for both values, a missing size becomes 25, and 5000 is cut to 200.
    for (auto b : {Bound{0, 0, 1, 1}, Bound{std::nullopt, std::nullopt, 1, 25},
                   Bound{1, 200, 1, 200}, Bound{1, 5000, 1, 200}}) {
        CallFilter g;
        g.page = b.page;
        g.page_size = b.size;
        auto p = calls::list(c, g).value();
        EXPECT_EQ(p.page, b.want_page);
        EXPECT_EQ(p.page_size, b.want_size);
    }
    // Equal start times: ordered by id.
    put_call(c, RawCall{.id = "SAME000B", .started_at = 200'000});
    // Stored after SAME000B, so insertion order alone would not give the order expected below.
    put_call(c, RawCall{.id = "SAME000A", .started_at = 200'000});
    CallFilter top;
    top.page_size = 2;
    EXPECT_EQ(ids(top), (std::vector<std::string>{"SAME000A", "SAME000B"}));
}

TEST_F(CallList, FiltersCombine) {
    CallFilter f;
    // Of the 12 resolved K calls, four have an outcome and K03 and K15 are tests, which leaves
    // K06, K12, K21, K24, K30 and K33.
    f.status = models::CallStatus::resolved;  // resolved and without outcome
    f.tests = models::TestsFilter::exclude;
    f.finished = true;
    for (const auto& id : ids(f)) {
        auto call = calls::get(c, id).value();
        EXPECT_EQ(call.status, models::CallStatus::resolved);
        EXPECT_FALSE(call.outcome.has_value()) << id;
        EXPECT_TRUE(models::is_real_call(call.source));
    }
    // The two conditions exclude each other, as a twilio call is not a test: both must apply, so
    // nothing is left.
    CallFilter only_tests;
    only_tests.tests = models::TestsFilter::only;
    only_tests.source = models::CallSource::twilio;
    EXPECT_TRUE(ids(only_tests).empty());

    CallFilter window;
    // The start is inclusive and the end exclusive: K05 at 5000 is in, K08 at 8000 is out. Asking
    // for finished calls then drops K05, which is live.
    window.from_ms = 5000;
    window.to_ms = 8000;
    EXPECT_EQ(ids(window), (std::vector<std::string>{"K07xxxxx", "K06xxxxx", "K05xxxxx"}));
    window.finished = true;
    EXPECT_EQ(ids(window), (std::vector<std::string>{"K07xxxxx", "K06xxxxx"}));
}

TEST_F(CallList, SearchIsAccentAndCaseBlindWithEscapedWildcards) {
    const std::set<std::string> stefan = {"SRCH0001", "SRCH0002", "SRCH0003"};
    EXPECT_EQ(query("Ștefan"), stefan);
    EXPECT_EQ(query("  stefan "), stefan);
    EXPECT_EQ(query("STEFAN"), stefan);
    // SRCH0006 holds "500" and "axb" as a decoy: if `%` or `_` acted as a wildcard, it would match
    // this query or the next.
    EXPECT_EQ(query("50%"), (std::set<std::string>{"SRCH0004"}));
    EXPECT_EQ(query("a_b"), (std::set<std::string>{"SRCH0005"}));
    EXPECT_EQ(query("srch0005"), (std::set<std::string>{"SRCH0005"}));  // ids fold too
    // Digits of the query against the stored number without blanks and "+".
    EXPECT_EQ(query("733 999 111"), (std::set<std::string>{"SRCH0007"}));
    EXPECT_EQ(query("40733999111"), (std::set<std::string>{"SRCH0007"}));
    // Fewer than three digits: text only.
    EXPECT_TRUE(query("73").empty());
    // A query of blanks sets no condition, so every call is counted.
    EXPECT_EQ(calls::list(c, CallFilter{.query = "   "}).value().total, 43u);
}

TEST_F(CallList, ConditionNumbersParametersInOrder) {
    CallFilter f;
    f.agent_id = "a1";
    f.status = models::CallStatus::resolved;
    f.query = "Ana 0722";
    auto w = calls::build_where(f);
    ASSERT_EQ(w.params.size(), 4u);
    EXPECT_NE(w.sql.find("c.agent_id = ?1"), std::string::npos);
    EXPECT_NE(w.sql.find("c.status = ?2 AND c.outcome IS NULL"), std::string::npos);
    EXPECT_NE(w.sql.find("LIKE ?3 ESCAPE"), std::string::npos);
    // The digits of the query get a parameter of their own after the text pattern: "Ana 0722"
    // gives "%0722%".
    EXPECT_EQ(std::get<std::string>(w.params[3]), "%0722%");
    EXPECT_TRUE(calls::build_where(CallFilter{}).sql.empty());
    EXPECT_EQ(calls::and_clause("", "x"), "WHERE x");
    EXPECT_EQ(calls::and_clause("WHERE a", "x"), "WHERE a AND x");
}

TEST_F(CallList, CallersSelectionStaysInsideTheFilter) {
    // Real calls of +40 722 000 001: K01, K06, K16, K21, K26 (K11 and K31 are test calls, another
    // caller); a1's are K06, K16, K26.
    models::CallSelection sel;
    CallFilter f;
    f.agent_id = "a1";
    // K01 only names the caller. It belongs to a2, so the filter keeps K01 itself out while the
    // same caller's a1 calls are taken.
    sel.selected = models::CallSelection::Callers{{"K01xxxxx"}, f};
    auto p = calls::delete_preview(c, sel).value();
    std::set<std::string> got;
    for (const auto& [id, path] : p.rows) got.insert(id);
    EXPECT_EQ(got, (std::set<std::string>{"K06xxxxx", "K16xxxxx", "K26xxxxx"}));
    EXPECT_EQ(p.people, 1u);
    // A call without caller key stands only for itself.
    sel.selected = models::CallSelection::Callers{{"SRCH0001"}, CallFilter{}};
    p = calls::delete_preview(c, sel).value();
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].first, "SRCH0001");
}

TEST_F(CallList, AllWithCallerTotalsCountsEveryCallOfTheCaller) {
    CallFilter f;
    f.agent_id = "a2";
    auto rows = calls::list_all_with_caller_totals(c, f).value();
    ASSERT_EQ(rows.size(), 18u);
    // The filter picks the rows but does not limit the totals: K01 counts 5 calls (K01, K06, K16,
    // K21, K26), though three of them are a1's.
    for (const auto& r : rows) {
        // Real and test calls of a number are different callers; count them as the store does.
        const auto key = test::scalar(c, "SELECT caller_key FROM calls WHERE id = '" + r.call.id + "'");
        const auto n = test::count(c, "SELECT COUNT(*) FROM calls WHERE caller_key = '" + key + "'");
        EXPECT_EQ(r.caller_total, static_cast<std::uint64_t>(n)) << r.call.id;
    }
    // A hidden number has no caller key, so its total is absent rather than 0 or 1.
    put_call(c, RawCall{.id = "HIDDEN01", .agent_id = "a2", .from_number = "anonymous",
                        .started_at = 300'000});
    rows = calls::list_all_with_caller_totals(c, f).value();
    EXPECT_EQ(rows.front().call.id, "HIDDEN01");
    EXPECT_EQ(rows.front().caller_total, std::nullopt);
}

// A page of the list reads a preview of each call's summary from the database, never the whole
// text: over 25 calls of 4 MB summaries, no row the page's statement hands over holds more than a
// few kilobytes (measured on the rows SQLite gives the store, whatever the SQL says).
TEST(CallListPage, ReadsAPreviewOfEachSummaryNotTheWholeText) {
    test::CallsDb t;
    Conn& c = t.conn();
    const std::string summary(4 << 20, 's');
    for (int i = 0; i < 25; ++i) {
        put_call(c, RawCall{.id = fmt::format("BIG{:05}", i), .started_at = 1000 * i, .summary = summary});
    }
    struct Seen {
        std::size_t rows = 0;
        std::size_t largest_row_bytes = 0;
    } seen;
    auto* db = reinterpret_cast<sqlite3*>(c.raw());
    ASSERT_EQ(sqlite3_trace_v2(
                  db, SQLITE_TRACE_ROW,
                  [](unsigned, void* ctx, void* p, void*) {
                      // For row events SQLite passes the prepared statement as the third argument,
                      // positioned on the row just produced, so its columns can be measured here.
                      auto* st = static_cast<sqlite3_stmt*>(p);
                      auto& s = *static_cast<Seen*>(ctx);
                      std::size_t bytes = 0;
                      for (int i = 0; i < sqlite3_column_count(st); ++i) {
                          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
                      }
                      ++s.rows;
                      s.largest_row_bytes = std::max(s.largest_row_bytes, bytes);
                      return 0;
                  },
                  &seen),
              SQLITE_OK);
    const auto page = calls::list(c, CallFilter{});
    // Unhooks the callback before the checks, so only rows of the list call are counted and SQLite
    // keeps no pointer to the local `seen`.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->items.size(), 25u);
    EXPECT_EQ(*page->items[0].summary, std::string(calls::kListTextChars, 's') + "…");
    // Shows the callback really ran: with no rows seen, the largest size would stay 0 and the
    // limit below would pass without proving anything.
    EXPECT_GE(seen.rows, 25u);
    // 600 characters of summary, the other columns of a call, and room.
    EXPECT_LT(seen.largest_row_bytes, 16'384u);
}

}  // namespace
}  // namespace vortell::db
