/*
 * Pins the exact JSON text written for caller, statistics and call-delete records, and checks the
 * functions that pick a group key, a chart bucket, a counter and a percentage. Most tests fill a
 * record by hand, turn it into text and compare the whole string, so key order, nulls and defaults
 * are all part of what is checked. Period names, bucket choice and counting run from tables, one
 * parameterized test per row. The period rows carry their own reader, which folds success and
 * failure into one string. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "models/call_delete.h"
#include "models/call_test_support.h"
#include "models/caller.h"
#include "models/stats.h"

namespace vortell::models {
namespace {

using testing::from_argument;
using testing::ReadCase;

// Sets five members and leaves the rest of the call at its defaults, so a test that uses it should
// not depend on the full written call.
Call minimal_call(std::string id, std::int64_t started_at) {
    Call c;
    c.id = std::move(id);
    c.agent_name = "Recepție";
    c.source = CallSource::twilio;
    c.status = CallStatus::hangup;
    c.started_at = started_at;
    return c;
}

TEST(CallerRecords, CallWithoutCallerKeyStandsAlone) {
    EXPECT_EQ(json::to_text(CallerInfo{"Ab12Cd34", false, 1, 1, std::nullopt}),
              R"({"call_id":"Ab12Cd34","grouped":false,"seq":1,"total":1,"previous_at":null})");
    // Sequence 2 and total 5 differ on purpose of the check: swapped members would show in the
    // text.
    EXPECT_EQ(
        json::to_text(CallerInfo{"Ab12Cd35", true, 2, 5, 1767225600000}),
        R"({"call_id":"Ab12Cd35","grouped":true,"seq":2,"total":5,"previous_at":1767225600000})");
    EXPECT_EQ(json::to_text(std::vector<CallerInfo>{}), "[]");
}

TEST(CallerRecords, GroupWritesNullNameAndEmptyAgents) {
    CallerGroup g;
    g.last = minimal_call("Ab12Cd34", 1767225600000);
    g.calls = 2;
    g.calls_total = 5;
    const auto text = json::to_text(g);
    // Only the head and the tail of the text are compared. The full call record sits between them,
    // so a new key inside the call does not break this test, while a new key in the group does.
    EXPECT_TRUE(text.starts_with(R"({"last":{"id":"Ab12Cd34",)")) << text;
    EXPECT_TRUE(text.ends_with(
        R"(,"calls":2,"calls_total":5,"name":null,"agents":[],"duration_ms":0,"has_recording":false,)"
        R"("forwarded":false,"after_call_failed":false,"live":false,"grouped":false})"))
        << text;
}

TEST(CallerRecords, GroupPageAndHistoryWriteEveryKey) {
    // The page number is not assigned here, so the 1 in the expected text is the record's own
    // default: pages count from 1.
    CallerGroupPage page;
    page.calls = 0;
    page.page_size = 50;
    EXPECT_EQ(json::to_text(page), R"({"items":[],"total":0,"calls":0,"page":1,"page_size":50})");

    CallerHistory h;
    h.number = "+40700000123";
    h.source = CallSource::sip;
    h.name = "Ana Pop";
    h.grouped = true;
    h.calls_total = 3;
    h.first_at = 1767000000000;
    h.last_at = 1767225600000;
    // The nested page has items, total, page and page_size but no calls key, unlike the group page
    // above.
    h.calls.total = 3;
    h.calls.page_size = 10;
    EXPECT_EQ(
        json::to_text(h),
        R"({"number":"+40700000123","source":"sip","name":"Ana Pop","grouped":true,"calls_total":3,)"
        R"("first_at":1767000000000,"last_at":1767225600000,)"
        R"("calls":{"items":[],"total":3,"page":1,"page_size":10}})");
    // A history left at its defaults already counts one call, and its equal first and last times
    // fit a caller with a single call. The check stops before the nested page.
    CallerHistory alone;
    alone.first_at = alone.last_at = 5;
    EXPECT_TRUE(json::to_text(alone).starts_with(
        R"({"number":null,"source":"sip","name":null,"grouped":false,"calls_total":1,"first_at":5,"last_at":5,)"));
}

TEST(CallerRecords, GroupKeyOfACallWithoutCallerKeyIsItsOwn) {
    EXPECT_EQ(caller_group_key(std::string("40700000123"), "Ab12Cd34"), "40700000123");
    // The call id with "#" in front stands in for the missing key. Two such calls get different
    // keys, so they do not fall into one group.
    EXPECT_EQ(caller_group_key(std::nullopt, "Ab12Cd34"), "#Ab12Cd34");
    EXPECT_NE(caller_group_key(std::nullopt, "Ab12Cd34"),
              caller_group_key(std::nullopt, "Ab12Cd35"));
}

class StatsPeriodReads : public ::testing::TestWithParam<ReadCase> {};
TEST_P(StatsPeriodReads, Outcome) {
    // The reader parses the JSON first and then reads the period. Broken JSON would give "parse:",
    // so an expected "err:" also shows that the text was valid JSON and the period itself was
    // refused.
    EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}
// Names are matched with their case, so "Days7" fails. The message lists the variants in order,
// which means that adding or reordering a period changes these expected texts. A null has a
// different message from an unknown name.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatsPeriodReads,
    ::testing::Values(
        ReadCase{"StatsPeriod", from_argument<StatsPeriod>(), R"("days7")", R"(ok:"days7")"},
        ReadCase{"StatsPeriod", from_argument<StatsPeriod>(), R"("months12")", R"(ok:"months12")"},
        ReadCase{"StatsPeriod", from_argument<StatsPeriod>(), R"("all")", R"(ok:"all")"},
        ReadCase{"StatsPeriod", from_argument<StatsPeriod>(), R"("Days7")",
                 "err:unknown variant `Days7`, expected one of `days7`, `days30`, `months2`, "
                 "`months3`, `months12`, `all`"},
        ReadCase{"StatsPeriod", from_argument<StatsPeriod>(), R"("year")",
                 "err:unknown variant `year`, expected one of `days7`, `days30`, `months2`, "
                 "`months3`, `months12`, `all`"},
        ReadCase{"StatsPeriod", from_argument<StatsPeriod>(), "null",
                 "err:invalid type: null, expected a variant name"}));

struct BucketCase {
    StatsPeriod period;
    // One less than the length in the period's name where that is in days: days7 goes with 6 and
    // days30 with 29.
    std::int64_t days_back;
    StatsBucket bucket;
};
class StatsBucketOf : public ::testing::TestWithParam<BucketCase> {};
TEST_P(StatsBucketOf, FollowsThePeriod) {
    EXPECT_EQ(stats_bucket(GetParam().period, GetParam().days_back), GetParam().bucket);
}
// For the period "all" the bucket depends on the distance. Counting both ends, 91 days back covers
// 92 days, still drawn by day, and 643 back covers 644 days, which is 92 weeks. One day more in
// either case moves to the next larger bucket.
INSTANTIATE_TEST_SUITE_P(Cases, StatsBucketOf,
                         ::testing::Values(BucketCase{StatsPeriod::days7, 6, StatsBucket::day},
                                           BucketCase{StatsPeriod::days30, 29, StatsBucket::day},
                                           BucketCase{StatsPeriod::months2, 60, StatsBucket::day},
                                           BucketCase{StatsPeriod::months3, 91, StatsBucket::day},
                                           BucketCase{StatsPeriod::months12, 364,
                                                      StatsBucket::week},
                                           BucketCase{StatsPeriod::all, 6, StatsBucket::day},
                                           BucketCase{StatsPeriod::all, 91, StatsBucket::day},
                                           BucketCase{StatsPeriod::all, 92, StatsBucket::week},
                                           BucketCase{StatsPeriod::all, 643, StatsBucket::week},
                                           BucketCase{StatsPeriod::all, 644, StatsBucket::month}));

struct CountCase {
    const char* name;
    // Filled by position: status, verdict, a flag that separates a hangup after talking from one
    // in silence, and the flag counted in with_tool.
    CountedCall call;
    StatsCounts counts;  // of this call alone
    // GoogleTest finds this by argument lookup and prints the row's name on failure instead of the
    // raw bytes of the struct.
    friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }
};
class StatsCountsAdd : public ::testing::TestWithParam<CountCase> {};
// In each row total is 1 and exactly one of the six keys after it is 1, so those six add up to
// total. The with_tool counter is separate: the error row raises both error and with_tool.
TEST_P(StatsCountsAdd, CountsACallInEveryKeyItBelongsTo) {
    StatsCounts c;
    c.add(GetParam().call);
    // Compared as text so that a mismatch shows the key names.
    EXPECT_EQ(json::to_text(c), json::to_text(GetParam().counts));
}

// total, resolved, partial, transferred, no_result, no_conversation, error, with_tool
INSTANTIATE_TEST_SUITE_P(
    Cases, StatsCountsAdd,
    ::testing::Values(CountCase{"achieved",
                                {CallStatus::hangup, CallOutcome::achieved, true, false},
                                {1, 1, 0, 0, 0, 0, 0, 0}},
                      CountCase{"resolved without verdict",
                                {CallStatus::resolved, std::nullopt, true, true},
                                {1, 1, 0, 0, 0, 0, 0, 1}},
                      // A verdict overrides the status.
                      CountCase{"resolved but not achieved",
                                {CallStatus::resolved, CallOutcome::not_achieved, true, false},
                                {1, 0, 0, 0, 1, 0, 0, 0}},
                      CountCase{"partial",
                                {CallStatus::resolved, CallOutcome::partial, true, false},
                                {1, 0, 1, 0, 0, 0, 0, 0}},
                      CountCase{"transferred",
                                {CallStatus::transferred, std::nullopt, true, false},
                                {1, 0, 0, 1, 0, 0, 0, 0}},
                      CountCase{"hangup after talking",
                                {CallStatus::hangup, std::nullopt, true, false},
                                {1, 0, 0, 0, 1, 0, 0, 0}},
                      CountCase{"hangup in silence",
                                {CallStatus::hangup, std::nullopt, false, false},
                                {1, 0, 0, 0, 0, 1, 0, 0}},
                      CountCase{"no conversation verdict",
                                {CallStatus::hangup, CallOutcome::no_conversation, true, false},
                                {1, 0, 0, 0, 0, 1, 0, 0}},
                      CountCase{"error",
                                {CallStatus::error, std::nullopt, false, true},
                                {1, 0, 0, 0, 0, 0, 1, 1}}));

TEST(StatsCounts, SumAcrossPoints) {
    StatsCounts a{3, 1, 1, 0, 1, 0, 0, 2};
    StatsCounts b{2, 0, 0, 1, 0, 1, 0, 0};
    a += b;
    // The extra parentheses keep the macro from splitting the braced list at its commas. The sums
    // keep the rule that the six outcome keys add up to total: 1+1+1+1+1+0 = 5.
    EXPECT_EQ(a, (StatsCounts{5, 1, 1, 1, 1, 1, 0, 2}));
}

TEST(DashboardStats, ResolvedShareIsUnrounded) {
    // An exact comparison of doubles: rounding the share, or computing it in another order, can
    // change the last digit and fail here.
    EXPECT_EQ(resolved_pct(1, 3), 33.333333333333336);
    // With no calls there is no share, so the result is absent instead of 0 or a division by zero.
    EXPECT_EQ(resolved_pct(0, 0), std::nullopt);
    EXPECT_EQ(resolved_pct(2, 2), 100.0);
    DashboardStats d;
    d.agents_total = 2;
    d.agents_active = 1;
    d.calls_today = 3;
    d.people_today = 2;
    d.calls_30d = 40;
    d.resolved_today_pct = resolved_pct(1, 3);
    d.cost_month_usd = 1.25;
    // Positional: agent id, calls, people. Three calls from two people show that the two numbers
    // are counted apart.
    d.calls_today_by_agent = {{"a1", 3, 2}};
    EXPECT_EQ(
        json::to_text(d),
        R"({"agents_total":2,"agents_active":1,"numbers_total":0,"calls_live":0,"calls_today":3,)"
        R"("people_today":2,"calls_30d":40,"resolved_today_pct":33.333333333333336,)"
        R"("cost_today_usd":null,"cost_month_usd":1.25,)"
        R"("calls_today_by_agent":[{"agent_id":"a1","count":3,"people":2}]})");
}

TEST(AgentStats, WritesZeroPointsAndAbsentAverage) {
    AgentStats s;
    s.period = StatsPeriod::days7;
    s.bucket = StatsBucket::day;
    s.timezone = "Europe/Bucharest";
    // The range is 86,400,000 ms, one day, and the single point below covers all of it.
    s.from_ms = 1766527200000;
    s.to_ms = 1766613600000;
    // The empty braces give a point with zero counts. Such a point is still written with all its
    // counters, so a chart has no gap where there were no calls.
    s.points = {{1766527200000, 1766613600000, {}}};
    s.retention_days = 90;
    EXPECT_EQ(
        json::to_text(s),
        R"({"period":"days7","bucket":"day","timezone":"Europe/Bucharest","from_ms":1766527200000,)"
        R"("to_ms":1766613600000,"points":[{"start_ms":1766527200000,"end_ms":1766613600000,)"
        R"("counts":{"total":0,"resolved":0,"partial":0,"transferred":0,"no_result":0,)"
        R"("no_conversation":0,"error":0,"with_tool":0}}],)"
        R"("totals":{"total":0,"resolved":0,"partial":0,"transferred":0,"no_result":0,)"
        R"("no_conversation":0,"error":0,"with_tool":0},"avg_duration_ms":null,"retention_days":90})");
}

TEST(CallDeleteRecords, EveryKeyEvenWhenZero) {
    EXPECT_EQ(
        json::to_text(CallDeletePreview{}),
        R"({"calls":0,"tests":0,"recordings":0,"recording_bytes":0,"live_skipped":0,"people":0,"token":""})");
    EXPECT_EQ(
        json::to_text(CallDeletePreview{3, 0, 2, 480000, 1, 1, "0b6c1e52-9d7a-4f0e-8a31-5c2d7e9f4a10"}),
        R"({"calls":3,"tests":0,"recordings":2,"recording_bytes":480000,"live_skipped":1,"people":1,)"
        R"("token":"0b6c1e52-9d7a-4f0e-8a31-5c2d7e9f4a10"})");
    EXPECT_EQ(json::to_text(CallDeleteResult{}),
              R"({"deleted":0,"live_skipped":0,"recordings_removed":0,"bytes_freed":0})");
    // 18446744073709551615 is the largest unsigned 64-bit value. It must be written digit for
    // digit; going through a double would turn it into ...616.
    EXPECT_EQ(
        json::to_text(CallDeleteResult{12, 2, 10, 18446744073709551615ull}),
        R"({"deleted":12,"live_skipped":2,"recordings_removed":10,"bytes_freed":18446744073709551615})");
    EXPECT_EQ(json::to_text(CallDeleteProgressEvent{50, 124}), R"({"done":50,"total":124})");
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(kCallsDeleteProgressEvent, "calls:delete_progress");
}

}  // namespace
}  // namespace vortell::models
