#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "calls_support.h"
#include "core/i18n.h"

namespace vortell::db {
namespace {

using models::TestRetention;
using test::count;
using test::put_call;
using test::put_turn;
using test::RawCall;
using test::scalar;

using test::kDay;
using test::kHour;

class CallDelete : public ::testing::Test {
protected:
    test::CallsDb t;
    Conn& c = t.conn();
    i18n::ScopedLanguage en{i18n::UiLanguage::en};

    // Runs a deletion in steps over the handle, which takes the lock itself (given back by `c`
    // meanwhile).
    Result<calls::Deleted> in_steps(const std::function<calls::DeletionInSteps(Db&)>& deletion,
                                    std::uint64_t* chosen = nullptr) {
        t.unlock();
        auto steps = deletion(*t.db);
        if (chosen != nullptr) *chosen = steps.chosen;
        (void)t.conn();  // `c` is the test's again
        EXPECT_FALSE(steps.no_room);
        if (steps.error) return fail(std::move(*steps.error));
        return std::move(steps.deleted);
    }
    void after_call_rows(const std::string& id) {
        ASSERT_TRUE(c.execute("INSERT INTO after_call_runs (call_id, run, status, created_at, "
                              "updated_at) VALUES (?1, 1, 'done', 0, 0)",
                              id));
        ASSERT_TRUE(c.execute("INSERT INTO after_call_steps (call_id, run, idx, tool, status, "
                              "started_at) VALUES (?1, 1, 0, 'crm', 'succeeded', 0)",
                              id));
        ASSERT_TRUE(c.execute("INSERT INTO after_call_rounds (call_id, run, idx, started_at) "
                              "VALUES (?1, 1, 0, 0)",
                              id));
    }
    std::string note_meta(const std::string& ids) {
        return R"({"tool_name":"memorie_apelant","tool_result":)" + json::to_text(ids) +
               R"(,"tool_ok":true})";
    }
};

TEST_F(CallDelete, SparesLiveCallsAndRemovesEveryRowOfTheOthers) {
    put_call(c, RawCall{.id = "LIVE0001", .status = "live", .started_at = 1});
    put_call(c, RawCall{.id = "DONE0001", .started_at = 2, .recording_path = "/rec/DONE0001.wav"});
    put_call(c, RawCall{.id = "DONE0002", .started_at = 3});
    put_call(c, RawCall{.id = "KEEP0001", .started_at = 4});
    for (const char* id : {"LIVE0001", "DONE0001", "DONE0002", "KEEP0001"}) {
        put_turn(c, id, 0, "caller", "salut");
        after_call_rows(id);
    }
    auto d = in_steps([](Db& k) {
        return calls::delete_ids_in_steps(k, {"LIVE0001", "DONE0001", "DONE0002", "NOPE0001"});
    });
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->ids, (std::vector<std::string>{"DONE0001", "DONE0002"}));
    EXPECT_EQ(d->recordings, (std::vector<std::string>{"/rec/DONE0001.wav"}));
    EXPECT_EQ(d->live_skipped, 1u);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM calls"), 2);
    for (const char* table : {"call_turns", "after_call_runs", "after_call_steps", "after_call_rounds"}) {
        EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM ") + table), 2) << table;
        EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM ") + table +
                               " WHERE call_id IN ('LIVE0001', 'KEEP0001')"),
                  2)
            << table;
    }
    // The scratch table is gone after the deletion.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'del_calls'"), 0);
}

TEST_F(CallDelete, ScrubsCallerMemoryNotesOfCallsThatStay) {
    put_call(c, RawCall{.id = "PAST0001", .started_at = 1});
    put_call(c, RawCall{.id = "PAST0002", .started_at = 2});
    put_call(c, RawCall{.id = "NOW00001", .started_at = 3});
    put_call(c, RawCall{.id = "OTHER001", .started_at = 4});
    put_turn(c, "NOW00001", 0, "tool", "Context from 2 earlier calls by the caller",
             note_meta(R"(["PAST0001","PAST0002"])"));
    put_turn(c, "NOW00001", 1, "agent", "Bună ziua");
    put_turn(c, "OTHER001", 0, "tool", "note without result", R"({"tool_name":"memorie_apelant"})");

    ASSERT_TRUE(in_steps([](Db& k) { return calls::delete_ids_in_steps(k, {"PAST0001"}); }));
    // The new note is kept in every UI language; the store shows it in the current one.
    EXPECT_EQ(scalar(c, "SELECT shown(text) FROM call_turns WHERE call_id = 'NOW00001' AND idx = 0"),
              "Context from 1 earlier call by the caller");
    EXPECT_EQ(scalar(c, "SELECT json_extract(meta, '$.tool_result') FROM call_turns WHERE call_id "
                        "= 'NOW00001' AND idx = 0"),
              R"(["PAST0002"])");
    EXPECT_EQ(scalar(c, "SELECT json_extract(meta, '$.tool_ok') FROM call_turns WHERE call_id = "
                        "'NOW00001' AND idx = 0"),
              "1");

    ASSERT_TRUE(in_steps([](Db& k) { return calls::delete_ids_in_steps(k, {"PAST0002"}); }));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM call_turns WHERE call_id = 'NOW00001'"), 1);
    EXPECT_EQ(scalar(c, "SELECT text FROM call_turns WHERE call_id = 'OTHER001'"),
              "note without result");

    // A note whose meta cannot be read quotes nothing the pass can see: it stays as it is, and
    // the deletion goes on.
    put_call(c, RawCall{.id = "PAST0003", .started_at = 5});
    put_turn(c, "OTHER001", 1, "tool", "x", R"({"tool_name":"memorie_apelant","tool_ok":"yes"})");
    ASSERT_TRUE(in_steps([](Db& k) { return calls::delete_ids_in_steps(k, {"PAST0003"}); }));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM calls WHERE id = 'PAST0003'"), 0);
    EXPECT_EQ(scalar(c, "SELECT meta FROM call_turns WHERE call_id = 'OTHER001' AND idx = 1"),
              R"({"tool_name":"memorie_apelant","tool_ok":"yes"})");
}

TEST_F(CallDelete, TestDeletionAndPurgesChooseByAgeAndKind) {
    test::put_agent(c, "a1", "Ana");
    test::put_agent(c, "a2", "Bogdan");
    const std::int64_t now = 100 * kDay;
    put_call(c, RawCall{.id = "OLDA1001", .agent_id = "a1", .started_at = 10 * kDay});
    put_call(c, RawCall{.id = "OLDA2001", .agent_id = "a2", .started_at = 10 * kDay});
    put_call(c, RawCall{.id = "OLDNONE1", .started_at = 10 * kDay});
    put_call(c, RawCall{.id = "EDGEA101", .agent_id = "a1", .started_at = 50 * kDay});
    put_call(c, RawCall{.id = "TESTOLD1", .source = "test_voice", .started_at = now - 2 * kDay});
    put_call(c, RawCall{.id = "TESTNEW1", .source = "test_chat", .started_at = now - 2 * kHour,
                        .duration_ms = 1000});
    put_call(c, RawCall{.id = "TESTNOW1", .source = "test_chat", .started_at = now - 10 * 60'000});

    // Only test calls among the ids go.
    auto d = in_steps([](Db& k) { return calls::delete_tests_in_steps(k, {"OLDNONE1"}); });
    EXPECT_TRUE(d->empty());
    EXPECT_EQ(d->live_skipped, 0u);

    // Test retention: "keep" never; "day" nothing before a full day since the change; "discard"
    // during that day only calls made since the change that ended over an hour ago.
    const std::int64_t since = now - 3 * kHour;
    EXPECT_TRUE(in_steps([&](Db& k) { return calls::purge_tests_in_steps(k, TestRetention::keep, 0, now); })->empty());
    EXPECT_TRUE(in_steps([&](Db& k) { return calls::purge_tests_in_steps(k, TestRetention::day, since, now); })->empty());
    d = in_steps([&](Db& k) { return calls::purge_tests_in_steps(k, TestRetention::discard, since, now); });
    EXPECT_EQ(d->ids, (std::vector<std::string>{"TESTNEW1"}));
    d = in_steps([&](Db& k) { return calls::purge_tests_in_steps(k, TestRetention::day, 0, now); });
    EXPECT_EQ(d->ids, (std::vector<std::string>{"TESTOLD1"}));

    // Age purges: strictly before the cutoff, by scope.
    d = in_steps([&](Db& k) { return calls::purge_older_than_in_steps(k, 50 * kDay, calls::PurgeAgent{"a1"}); });
    EXPECT_EQ(d->ids, (std::vector<std::string>{"OLDA1001"}));  // EDGEA101 starts at the cutoff
    d = in_steps([&](Db& k) {
        return calls::purge_older_than_in_steps(k, 60 * kDay, calls::PurgeAllExcept{{"a1"}});
    });
    std::sort(d->ids.begin(), d->ids.end());
    EXPECT_EQ(d->ids, (std::vector<std::string>{"OLDA2001", "OLDNONE1"}));
    d = in_steps([&](Db& k) { return calls::purge_older_than_in_steps(k, 60 * kDay, calls::PurgeAllExcept{}); });
    EXPECT_EQ(d->ids, (std::vector<std::string>{"EDGEA101"}));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM calls"), 1);  // TESTNOW1

    calls::Deleted a{{"A"}, {"ra"}, 1};
    a.merge(calls::Deleted{{"B"}, {}, 2});
    EXPECT_EQ(a.ids, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(a.live_skipped, 3u);
}

// A deletion of more calls than a step takes, during which the newest chosen call is deleted on
// its own and a new call (with its turns) is stored: SQLite gives the new call the largest row
// plus one, the row of the call just deleted. The steps after find their calls by their ids too:
// the new call stays whole, and the count told is what the deletion deleted of what it chose.
TEST_F(CallDelete, AStepNeverTakesACallStoredMeanwhileUnderAChosenCallsRow) {
    constexpr int kCalls = 2500;  // more than one step's 2,000
    ASSERT_TRUE(c.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO calls (id, agent_name, source, status, started_at) "
        "SELECT printf('G%07d', i), 'Gama', 'sip', 'hangup', i FROM n",
        kCalls)));
    const std::int64_t last_row = count(c, "SELECT max(rowid) FROM calls");
    std::vector<std::size_t> steps;
    std::int64_t new_row = 0;
    std::uint64_t chosen = 0;
    auto d = in_steps(
        [&](Db& k) {
            const models::CallSelection every{models::CallSelection::Filter{}};
            return calls::delete_selection_in_steps(k, every, [&](const calls::StepMade& step) {
                steps.push_back(step.deleted.ids.size());
                if (steps.size() != 1) return;
                // Between the first step and the next, outside the lock, as the owner and a
                // test call would.
                EXPECT_TRUE(calls::delete_ids_in_steps(k, {"G0002500"}).whole());
                EXPECT_TRUE(k.with([&](Conn& w) -> Result<void> {
                    VT_CHECK(w.exec("INSERT INTO calls (id, agent_name, source, status, started_at) "
                                    "VALUES ('NEWCALL1', 'Alfa', 'test_chat', 'hangup', 9999)"));
                    new_row = VT_TRY(w.query_i64("SELECT rowid FROM calls WHERE id = 'NEWCALL1'"));
                    for (int i = 0; i < 4; ++i) {
                        VT_CHECK(w.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) "
                                           "VALUES ('NEWCALL1', ?1, 'caller', 'salut', 0)",
                                           i));
                    }
                    return {};
                }));
            });
        },
        &chosen);
    ASSERT_TRUE(d) << d.error().message;
    ASSERT_GE(steps.size(), 2u) << "the deletion was made in one step: the case needs two";
    EXPECT_EQ(new_row, last_row) << "the new call did not get the freed row: the case does not hold";
    EXPECT_EQ(chosen, static_cast<std::uint64_t>(kCalls));
    EXPECT_EQ(d->ids.size(), static_cast<std::size_t>(kCalls - 1));
    EXPECT_EQ(std::count(d->ids.begin(), d->ids.end(), "NEWCALL1"), 0);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM calls"), 1);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM call_turns WHERE call_id = 'NEWCALL1'"), 4);
}

TEST_F(CallDelete, PreviewMatchesTheDeletion) {
    put_call(c, RawCall{.id = "PREV0001", .from_number = "+40722000111", .started_at = 1});
    put_call(c, RawCall{.id = "PREV0002", .from_number = "0722 000 111", .to_number = "+40213001122",
                        .started_at = 2});
    put_call(c, RawCall{.id = "PREV0003", .source = "test_voice", .from_number = "+40722000111",
                        .started_at = 3, .recording_path = "/r/PREV0003.wav"});
    put_call(c, RawCall{.id = "PREV0004", .from_number = "anonymous", .started_at = 4});
    put_call(c, RawCall{.id = "PREV0005", .status = "live", .started_at = 5});
    models::CallSelection sel{models::CallSelection::Filter{models::CallFilter{}}};
    auto p = calls::delete_preview(c, sel).value();
    EXPECT_EQ(p.calls, 4u);
    EXPECT_EQ(p.tests, 1u);
    EXPECT_EQ(p.people, 3u);  // one real caller, its test twin, one hidden number
    EXPECT_EQ(p.live_skipped, 1u);
    auto d = in_steps([&](Db& k) { return calls::delete_selection_in_steps(k, sel); });
    EXPECT_EQ(d->ids.size(), p.calls);
    EXPECT_EQ(d->live_skipped, p.live_skipped);
}

// What a preview chose is what the deletion after it takes. Agent Gama has three ended calls (one
// whose id another program stored as bytes that are not UTF-8) and a live one when the preview
// counts; before the deletion, the live call ends, a new call of Gama is stored, a call of another
// agent is moved to Gama and one of the counted calls is deleted on its own. The deletion takes
// the two counted calls still there, and none of the calls that came to match after the count.
TEST_F(CallDelete, TheDeletionOfAPreviewTakesOnlyTheCallsItCounted) {
    test::put_agent(c, "gama", "Gama");
    test::put_agent(c, "alfa", "Alfa");
    put_call(c, RawCall{.id = "GAMA0001", .agent_id = "gama", .started_at = 1});
    put_call(c, RawCall{.id = "GAMA0002", .agent_id = "gama", .started_at = 2});
    ASSERT_TRUE(c.exec("INSERT INTO calls (id, agent_id, agent_name, source, status, started_at) "
                       "VALUES (X'C3FF4741', 'gama', 'Gama', 'sip', 'hangup', 3)"));
    put_call(c, RawCall{.id = "GAMALIVE", .agent_id = "gama", .status = "live", .started_at = 4});
    put_call(c, RawCall{.id = "ALFA0001", .agent_id = "alfa", .started_at = 5});
    const models::CallSelection gama{models::CallSelection::Filter{models::CallFilter{.agent_id = "gama"}}};

    auto preview = calls::delete_preview(c, gama).value();
    EXPECT_EQ(preview.calls, 3u);
    EXPECT_EQ(preview.live_skipped, 1u);
    EXPECT_EQ(preview.chosen.calls.size(), preview.calls);
    EXPECT_EQ(preview.rows.size(), preview.calls);

    ASSERT_TRUE(c.exec("UPDATE calls SET status = 'resolved', ended_at = 10 WHERE id = 'GAMALIVE'"));
    put_call(c, RawCall{.id = "GAMANEW1", .agent_id = "gama", .started_at = 11});
    ASSERT_TRUE(c.exec("UPDATE calls SET agent_id = 'gama' WHERE id = 'ALFA0001'"));
    ASSERT_TRUE(in_steps([](Db& k) { return calls::delete_ids_in_steps(k, {"GAMA0002"}); }));

    std::uint64_t chosen = 0;
    auto d = in_steps([&](Db& k) { return calls::delete_chosen_in_steps(k, preview.chosen); }, &chosen);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(chosen, 3u);
    EXPECT_EQ(d->ids.size(), 2u);  // GAMA0001 and the id of bytes, which the lists name ""
    EXPECT_EQ(std::count(d->ids.begin(), d->ids.end(), "GAMA0001"), 1);
    EXPECT_EQ(d->live_skipped, 1u);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM calls WHERE typeof(id) = 'blob'"), 0);
    std::vector<std::string> left;
    for (const char* id : {"GAMALIVE", "GAMANEW1", "ALFA0001"}) {
        if (count(c, fmt::format("SELECT COUNT(*) FROM calls WHERE id = '{}'", id)) == 1) left.push_back(id);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"GAMALIVE", "GAMANEW1", "ALFA0001"}));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM calls"), 3);
}

TEST_F(CallDelete, CallIdsHaveTheShortIdForm) {
    EXPECT_TRUE(calls::is_call_id("aZ09bY18"));
    for (const char* bad : {"", "short", "../victim", "ABCDEFG/", "ABCDEFGHI", "ABCDÉFG"}) {
        EXPECT_FALSE(calls::is_call_id(bad)) << bad;
    }
}

}  // namespace
}  // namespace vortell::db
