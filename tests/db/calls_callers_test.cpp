/*
 * Exercises the caller queries of calls against a small database: picking a caller's name from
 * extracted fields, placing a call among its caller's calls, the history page, the groups and the
 * name lookup. Each fixture test starts from the same seven rows, so the expected counts, orders
 * and names all follow from that data. Facts about a caller, such as totals, dates and name, are
 * checked apart from the filtered pages, because a filter must narrow only the latter. Calls with
 * a hidden number, a test source or an unreadable key are checked for staying out of the caller's
 * group.
 */
#include <gtest/gtest.h>

#include "calls_support.h"

namespace vortell::db {
namespace {

using models::CallFilter;
using models::ExtractedField;
using test::put_call;
using test::RawCall;

TEST(CallerName, NormalisedKeysOrLabelsMarkTheName) {
    struct Case {
        std::vector<ExtractedField> fields;
        std::optional<std::string> name;
    };
    // Longer than the 80 characters a name keeps, so the cut shows. The case of 79 letters plus
    // "ăîș" keeps "ă": the limit counts characters, not bytes, and never splits a UTF-8 sequence.
    const std::string long_name(100, 'a');
    // A match on either key or label is enough, whatever the case and separators, and the value
    // comes back trimmed. "prenume" contains "nume" but doesn't match, so the whole text counts. A
    // blank value is passed over and the next matching field is used.
    const Case cases[] = {
        {{{"Nume Client", "", "Ana"}}, "Ana"},
        {{{"x", "Full-Name", " Ion Pop "}}, "Ion Pop"},
        {{{"numele clientului", "", "Maria"}}, "Maria"},
        {{{"NUMELE_CLIENTULUI", "", "Maria"}}, "Maria"},
        {{{"prenume", "Prenume", "Ana"}}, std::nullopt},
        {{{"nume", "Nume", "   "}, {"caller_name", "", "Dan"}}, "Dan"},
        {{{"name", "", long_name}}, std::string(80, 'a')},
        {{{"name", "", std::string(79, 'a') + "ăîș"}}, std::string(79, 'a') + "ă"},
        {{}, std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(calls::name_of(k.fields), k.name);
}

// Seeds seven calls: five of one caller, one from a hidden number and one test call from the
// caller's number. Changing a row shifts the counts, sums and orders expected in several tests.
class Callers : public ::testing::Test {
protected:
    test::CallsDb t;
    Conn& c = t.conn();

    void SetUp() override {
        // Caller 40722000111: five calls, two by agent a1.
        test::put_agent(c, "a1", "Ana");
        const char* number = "+40722000111";
        // The only one of the five that carries a name, and the oldest, so finding "Ion" means
        // looking past the newer calls.
        put_call(c, RawCall{.id = "CALLER01", .agent_name = "Ana", .from_number = number,
                            .started_at = 100, .duration_ms = 10,
                            .extracted = R"([{"key":"nume","label":"Nume","value":"Ion"}])"});
        put_call(c, RawCall{.id = "CALLER02", .agent_id = "a1", .agent_name = "Ana",
                            .from_number = number, .started_at = 200, .duration_ms = 20});
        // The empty agent name must not show up in a group's agents, and the recording path alone
        // sets the group's recording flag.
        put_call(c, RawCall{.id = "CALLER03", .agent_name = "", .from_number = number,
                            .started_at = 300, .recording_path = "/r/x.wav"});
        // The name stored on the call differs from the name "Ana" passed for agent a1, which tells
        // the two sources apart in the agent lists.
        put_call(c, RawCall{.id = "CALLER04", .agent_id = "a1", .agent_name = "Bogdan",
                            .from_number = number, .started_at = 400, .duration_ms = 5});
        // Shares its start time with CALLER04, so only the id can order the two.
        put_call(c, RawCall{.id = "CALLER05", .agent_name = "Bogdan", .from_number = number,
                            .status = "live", .started_at = 400});
        put_call(c, RawCall{.id = "HIDDEN01", .agent_name = "Ana", .from_number = "anonymous",
                            .started_at = 500,
                            .extracted = R"([{"key":"name","label":"Name","value":"Zoe"}])"});
        // Same number, but the test source gives it a key of its own, "t:40722000111", so it never
        // adds to the five.
        put_call(c, RawCall{.id = "TWIN0001", .source = "test_voice", .from_number = number,
                            .started_at = 600});
    }
};

TEST_F(Callers, InfoOrdersTiesById) {
    auto infos = calls::caller_info(c, {"CALLER04", "CALLER05", "CALLER01", "HIDDEN01", "NOPE0001"})
                     .value();
    // The unknown id NOPE0001 is left out without an error. The size is asserted first because
    // operator[] on the map below would create an empty entry for a missing call.
    ASSERT_EQ(infos.size(), 4u);
    std::map<std::string, models::CallerInfo> by;
    for (auto& i : infos) by[i.call_id] = i;
    EXPECT_EQ(by["CALLER01"].seq, 1u);
    EXPECT_EQ(by["CALLER01"].previous_at, std::nullopt);
    EXPECT_EQ(by["CALLER04"].seq, 4u);
    EXPECT_EQ(by["CALLER05"].seq, 5u);  // same start as CALLER04, larger id
    EXPECT_EQ(by["CALLER05"].previous_at, 400);
    EXPECT_EQ(by["CALLER05"].total, 5u);
    EXPECT_FALSE(by["HIDDEN01"].grouped);
    EXPECT_EQ(by["HIDDEN01"].seq, 1u);
    EXPECT_EQ(by["HIDDEN01"].total, 1u);
}

TEST_F(Callers, HistoryFactsIgnoreTheFilterWhileThePageFollowsIt) {
    CallFilter f;
    f.agent_id = "a1";
    // The filter keeps CALLER02 and CALLER04, yet the total, both dates and the name cover all
    // five calls; "Ion" sits on CALLER01, which the filter drops. Without a page size the page
    // holds 50.
    auto h = calls::caller_history(c, "CALLER01", f, std::nullopt, std::nullopt).value();
    EXPECT_TRUE(h.grouped);
    EXPECT_EQ(h.calls_total, 5u);
    EXPECT_EQ(h.first_at, 100);
    EXPECT_EQ(h.last_at, 400);
    EXPECT_EQ(h.number, "+40722000111");
    EXPECT_EQ(h.name, "Ion");  // from the older call that has one
    EXPECT_EQ(h.calls.total, 2u);
    EXPECT_EQ(h.calls.page_size, 50u);
    ASSERT_EQ(h.calls.items.size(), 2u);
    EXPECT_EQ(h.calls.items[0].id, "CALLER04");

    f.agent_id = "nobody";
    // Out-of-range paging is clamped, not refused: page 0 becomes 1 and size 500 becomes 200. In
    // the next call size 0 becomes 1.
    h = calls::caller_history(c, "CALLER02", f, 0, 500).value();
    EXPECT_EQ(h.calls.total, 0u);
    EXPECT_EQ(h.calls.page, 1u);
    EXPECT_EQ(h.calls.page_size, 200u);
    EXPECT_EQ(h.calls_total, 5u);

    h = calls::caller_history(c, "HIDDEN01", std::nullopt, std::nullopt, 0).value();
    EXPECT_FALSE(h.grouped);
    EXPECT_EQ(h.calls_total, 1u);
    EXPECT_EQ(h.first_at, h.last_at);
    EXPECT_EQ(h.number, "anonymous");
    EXPECT_EQ(h.name, "Zoe");
    EXPECT_EQ(h.calls.page_size, 1u);
    ASSERT_EQ(h.calls.items.size(), 1u);

    EXPECT_EQ(calls::caller_history(c, "NOPE0001", std::nullopt, {}, {}).error().code,
              ErrorCode::not_found);
}

// A caller key a database tool stored as a BLOB reads as none, as in the groups: the call is a
// caller of its own in its history, its place among the caller's calls, a selection of its caller
// and the CSV's count, and never answers an error.
TEST_F(Callers, AKeyStoredAsABlobIsACallerOfItsOwn) {
    // Two of the five keys become BLOBs, so CALLER01, CALLER02 and CALLER05 remain as the caller's
    // group of 3.
    ASSERT_TRUE(c.execute("UPDATE calls SET caller_key = CAST(caller_key AS BLOB) WHERE id IN ('CALLER03', 'CALLER04')"));

    auto h = calls::caller_history(c, "CALLER03", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(h.has_value()) << h.error().message;
    EXPECT_FALSE(h->grouped);
    EXPECT_EQ(h->calls_total, 1u);
    EXPECT_EQ(h->number, "+40722000111");
    ASSERT_EQ(h->calls.items.size(), 1u);
    EXPECT_EQ(h->calls.items[0].id, "CALLER03");
    EXPECT_EQ(calls::caller_history(c, "CALLER01", std::nullopt, {}, {}).value().calls_total, 3u);

    std::map<std::string, models::CallerInfo> by;
    const auto infos = calls::caller_info(c, {"CALLER03", "CALLER05"}).value();
    for (const auto& i : infos) by[i.call_id] = i;
    EXPECT_FALSE(by["CALLER03"].grouped);
    EXPECT_EQ(by["CALLER03"].total, 1u);
    EXPECT_EQ(by["CALLER03"].seq, 1u);
    EXPECT_EQ(by["CALLER05"].total, 3u);

    models::CallSelection callers{models::CallSelection::Callers{{"CALLER03"}, {}}};
    const auto w = calls::selection_where(callers).value();
    // group_concat folds all selected ids into one text, so equality with a single id also proves
    // that no other call was selected.
    auto st = calls::prepare_bound(c, "SELECT group_concat(c.id) FROM calls c " + w.sql, w.params).value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.row().text(0).value(), "CALLER03");

    const auto rows = calls::list_all_with_caller_totals(c, {}).value();
    for (const auto& row : rows) {
        if (row.call.id == "CALLER04") {
            EXPECT_EQ(row.caller_total, std::nullopt);
        } else if (row.call.id == "CALLER01") {
            EXPECT_EQ(row.caller_total, 3u);
        }
    }
}

TEST_F(Callers, GroupsByCallerWithTotalsAgentsAndFlags) {
    auto page = calls::groups(c, CallFilter{}, false).value();
    EXPECT_EQ(page.calls, 7u);
    EXPECT_EQ(page.total, 3u);  // the caller, its test twin, the hidden number
    ASSERT_EQ(page.items.size(), 3u);
    // Without sorting by calls, groups go by their latest call: 600 for the twin, 500 for the
    // hidden number, 400 for the caller.
    EXPECT_EQ(page.items[0].last.id, "TWIN0001");
    EXPECT_EQ(page.items[1].last.id, "HIDDEN01");
    const auto& g = page.items[2];
    EXPECT_TRUE(g.grouped);
    EXPECT_EQ(g.calls, 5u);
    EXPECT_EQ(g.calls_total, 5u);
    EXPECT_EQ(g.name, "Ion");
    EXPECT_EQ(g.agents, (std::vector<std::string>{"Bogdan", "Ana"}));  // newest first, no empty
    // 10 + 20 + 5 ms; CALLER03 and CALLER05 were stored without a duration and add nothing.
    EXPECT_EQ(g.duration_ms, 35);
    EXPECT_TRUE(g.has_recording);
    EXPECT_TRUE(g.live);
    EXPECT_FALSE(g.forwarded);
    const auto& hidden = page.items[1];
    EXPECT_FALSE(hidden.grouped);
    EXPECT_EQ(hidden.name, "Zoe");
    EXPECT_EQ(hidden.agents, (std::vector<std::string>{"Ana"}));

    // Sorted by calls; the filter narrows the count but not the caller's total.
    CallFilter f;
    f.agent_id = "a1";
    page = calls::groups(c, f, true).value();
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].calls, 2u);
    EXPECT_EQ(page.items[0].calls_total, 5u);
    // Both calls have agent id a1, so "Bogdan" can only come from the name stored on CALLER04.
    EXPECT_EQ(page.items[0].agents, (std::vector<std::string>{"Bogdan", "Ana"}));
    page = calls::groups(c, CallFilter{}, true).value();
    EXPECT_EQ(page.items[0].calls, 5u);

    auto names = calls::names_for_keys(c, {"40722000111", "t:40722000111"}).value();
    // The twin has no name and gets no entry, not an empty one. The size is checked before
    // operator[], which could insert a key.
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(names["40722000111"], "Ion");
}

}  // namespace
}  // namespace vortell::db
