/*
 * Checks the figures computed from stored calls: the dashboard totals, the local midnights, the
 * buckets of each period and the counts per agent. Times are UTC epoch milliseconds, and the zone
 * tests build their expected values from fixed calendar dates, so they do not lean on the zone
 * code they check. The dashboard tests place rows around the real clock, while the agent tests
 * pass in a fixed now. Most rows exist to be left out: test calls, live calls and calls outside
 * the window.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "calls_support.h"
#include "core/util.h"
#include "db/stats_agent.h"

namespace vortell::db {
namespace {

using namespace std::chrono;
using namespace date::literals;
using models::StatsBucket;
using models::StatsPeriod;
using test::put_call;
using test::put_turn;
using test::RawCall;

std::int64_t ms(sys_time<milliseconds> t) { return t.time_since_epoch().count(); }
// Turns a UTC date and time into epoch milliseconds. utc(2026-03-28, 22 h) is the midnight that
// starts 29 March in Bucharest, which is then at UTC+2.
std::int64_t utc(date::year_month_day d, hours h = hours{0}, minutes m = minutes{0}) {
    return ms(time_point_cast<milliseconds>(date::sys_days{d}) + h + m);
}

using test::kDay;
using test::kHour;

TEST(Dashboard, EmptyDatabaseGivesZerosAndNulls) {
    test::CallsDb t;
    auto s = calls::dashboard_stats(t.conn(), 0, 0).value();
    // Compares the whole struct with its defaults, so every figure must be zero or null when there
    // are no rows.
    EXPECT_EQ(s, models::DashboardStats{});
}

TEST(Dashboard, FiguresCountRealCallsOnly) {
    test::CallsDb t;
    Conn& c = t.conn();
    test::put_agent(c, "a1", "Ana");
    test::put_agent(c, "a2", "Bogdan", "paused");
    const std::int64_t now = util::now_ms();
    // "Today" is whatever starts at the value passed in. Five hours back takes in all the TODAY
    // rows, the oldest being four hours old, at whatever time of day the test runs.
    const std::int64_t day = now - 5 * kHour;
    const std::int64_t month = now - 30 * kDay;
    const char* n1 = "+40722000111";
    // The named fields must follow the order in which RawCall declares them, or the initializer
    // does not compile.
    put_call(c, RawCall{.id = "TODAY001", .agent_id = "a1", .source = "twilio", .from_number = n1,
                        .started_at = now - kHour, .cost_usd = 0.5, .outcome = "achieved"});
    put_call(c, RawCall{.id = "TODAY002", .agent_id = "a1", .from_number = n1,
                        .status = "resolved", .started_at = now - 2 * kHour});
    put_call(c, RawCall{.id = "TODAY003", .agent_id = "a2", .from_number = "0722 000 222",
                        .started_at = now - 3 * kHour, .cost_usd = 0.25, .outcome = "partial"});
    put_call(c, RawCall{.id = "TODAY004", .from_number = "anonymous", .status = "error",
                        .started_at = now - 4 * kHour});
    put_call(c, RawCall{.id = "TODAY005", .from_number = "anonymous",
                        .status = "live", .started_at = now - 10 * 60'000});
    // A test call with the caller, agent and time of real ones, and live as well. Were it counted,
    // calls_live would be 2 and today's cost 9.75.
    put_call(c, RawCall{.id = "TESTCAL1", .agent_id = "a1", .source = "test_voice",
                        .from_number = n1, .status = "live", .started_at = now - kHour,
                        .cost_usd = 9.0});
    put_call(c, RawCall{.id = "TESTCAL2", .agent_id = "a1", .source = "test_chat",
                        .started_at = now - kHour, .outcome = "not_achieved"});
    put_call(c, RawCall{.id = "MONTH001", .agent_id = "a1", .started_at = now - 20 * kDay,
                        .cost_usd = 1.0});
    // Forty days old, so it falls outside both starts: its cost of 4.0 must not reach the month's
    // sum.
    put_call(c, RawCall{.id = "OLD00001", .agent_id = "a1", .started_at = now - 40 * kDay,
                        .cost_usd = 4.0});
    ASSERT_TRUE(c.execute("INSERT INTO numbers (id, sid, e164, created_at, updated_at) VALUES "
                          "('n1', 'PN1', '+40213001122', 0, 0)"));

    auto s = calls::dashboard_stats(c, day, month).value();
    EXPECT_EQ(s.agents_total, 2u);
    EXPECT_EQ(s.agents_active, 1u);
    EXPECT_EQ(s.numbers_total, 1u);
    EXPECT_EQ(s.calls_live, 1u);
    EXPECT_EQ(s.calls_today, 5u);
    EXPECT_EQ(s.people_today, 4u);  // n1 twice; each hidden number counts once
    // The five TODAY rows and MONTH001; the two test calls and OLD00001 are left out.
    EXPECT_EQ(s.calls_30d, 6u);
    ASSERT_TRUE(s.resolved_today_pct.has_value());
    // TODAY001 counts by its outcome and TODAY002 by its status, having no outcome. TODAY003 is
    // partial and TODAY004 failed, while the live TODAY005 is not in the divisor: 2 of 4 is 50.
    EXPECT_DOUBLE_EQ(*s.resolved_today_pct, 50.0);  // achieved + resolved of 4 finished
    EXPECT_DOUBLE_EQ(s.cost_today_usd.value(), 0.75);
    // 0.5 + 0.25 today plus 1.0 from MONTH001. Calls without a cost add nothing.
    EXPECT_DOUBLE_EQ(s.cost_month_usd.value(), 1.75);
    // Calls without an agent get no entry, so TODAY004 and TODAY005 are missing here although they
    // count in calls_today. a1 comes first with two calls, both from the same number, hence one
    // person.
    ASSERT_EQ(s.calls_today_by_agent.size(), 2u);
    EXPECT_EQ(s.calls_today_by_agent[0].agent_id, "a1");
    EXPECT_EQ(s.calls_today_by_agent[0].count, 2u);
    EXPECT_EQ(s.calls_today_by_agent[0].people, 1u);

    // A day start after every call: nothing today, and no cost (null, not 0).
    s = calls::dashboard_stats(c, now + kDay, month).value();
    EXPECT_EQ(s.calls_today, 0u);
    EXPECT_EQ(s.resolved_today_pct, std::nullopt);
    EXPECT_EQ(s.cost_today_usd, std::nullopt);
    EXPECT_EQ(s.calls_30d, 6u);
}

TEST(AgentStatsMidnight, FollowsTheZoneAcrossClockChanges) {
    // Checked with zdump: Bucharest jumps 03:00 -> 04:00 on 2026-03-29; Santiago skips
    // 00:00-01:00 on 2026-09-06; Havana repeats 00:00-01:00 on 2026-11-01.
    const auto buc = timezone::resolve("Europe/Bucharest", std::nullopt);
    const auto scl = timezone::resolve("America/Santiago", std::nullopt);
    const auto hav = timezone::resolve("America/Havana", std::nullopt);
    // The rest of the test relies on real zones, so it stops here if one cannot be resolved.
    ASSERT_NE(buc.zone, nullptr);
    ASSERT_NE(scl.zone, nullptr);
    ASSERT_NE(hav.zone, nullptr);
    // The 29th still begins at UTC+2, at 22:00 UTC the day before. The 30th begins at UTC+3, at
    // 21:00 UTC, so the day between them lasts 23 hours.
    EXPECT_EQ(agent_stats::midnight(buc, 2026_y / 3 / 29), utc(2026_y / 3 / 28, hours{22}));
    EXPECT_EQ(agent_stats::midnight(buc, 2026_y / 3 / 30), utc(2026_y / 3 / 29, hours{21}));
    // This day has no 00:00, so its first existing moment is used: 01:00 at UTC-3 is 04:00 UTC.
    EXPECT_EQ(agent_stats::midnight(scl, 2026_y / 9 / 6), utc(2026_y / 9 / 6, hours{4}));  // 01:00
    // Midnight occurs twice here. The earlier one, at UTC-4, is 04:00 UTC; taking the later one
    // would cut the repeated hour off the day.
    EXPECT_EQ(agent_stats::midnight(hav, 2026_y / 11 / 1), utc(2026_y / 11 / 1, hours{4}));  // first
    EXPECT_EQ(agent_stats::local_date(buc, utc(2026_y / 3 / 29, hours{21})), 2026_y / 3 / 30);
    // A time beyond what the calendar can hold gives the epoch date instead of overflowing.
    EXPECT_EQ(agent_stats::local_date(buc, INT64_MAX), 1970_y / 1 / 1);
}

TEST(AgentStatsBuckets, PeriodsChooseKindAndStart) {
    const auto zone = timezone::resolve("UTC", std::nullopt);
    const std::int64_t now = utc(2026_y / 3 / 31, hours{10});  // a Tuesday
    // The first three fields describe the request and the expected kind; start and n are the
    // expected first bucket and number of buckets. first is the start of the history, which
    // matters for the period all.
    struct Case {
        StatsPeriod period;
        std::optional<std::int64_t> first;
        StatsBucket kind;
        date::year_month_day start;
        std::size_t n;
    };
    // Today is included: 25 to 31 March makes 7 days. For all, the age of the first call picks the
    // kind: 91 days give 92 daily buckets, 92 days switch to weeks, 644 days to months. June 2024
    // to March 2026 is 7 + 12 + 3 = 22 months. With no first call, all looks like days7.
    const Case cases[] = {
        {StatsPeriod::days7, {}, StatsBucket::day, 2026_y / 3 / 25, 7},
        {StatsPeriod::days30, {}, StatsBucket::day, 2026_y / 3 / 2, 30},
        {StatsPeriod::months2, {}, StatsBucket::day, 2026_y / 2 / 1, 59},  // 31 Jan (28 Feb) + 1
        {StatsPeriod::months12, {}, StatsBucket::week, 2025_y / 3 / 31, 53},  // Monday on or before 1 Apr
        {StatsPeriod::all, {}, StatsBucket::day, 2026_y / 3 / 25, 7},
        {StatsPeriod::all, utc(2025_y / 12 / 30), StatsBucket::day, 2025_y / 12 / 30, 92},  // 91 days
        {StatsPeriod::all, utc(2025_y / 12 / 29), StatsBucket::week, 2025_y / 12 / 29, 14},  // 92: a Monday
        {StatsPeriod::all, utc(2024_y / 6/ 25), StatsBucket::month, 2024_y / 6 / 1, 22},  // 644 days
    };
    for (const auto& k : cases) {
        auto [kind, list] = agent_stats::buckets(k.period, zone, now, k.first);
        EXPECT_EQ(kind, k.kind) << static_cast<int>(k.period);
        ASSERT_EQ(list.size(), k.n) << static_cast<int>(k.period);
        EXPECT_EQ(list.front().start_ms, utc(k.start)) << static_cast<int>(k.period);
        // The last bucket must contain now; its end is exclusive, so now lies strictly before it.
        EXPECT_LE(list.back().start_ms, now);
        EXPECT_GT(list.back().end_ms, now);
        // Each bucket starts exactly where the one before it ends. A gap would lose calls and an
        // overlap would count them twice.
        for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].start_ms, list[i - 1].end_ms);
    }
}

TEST(AgentStats, CountsOutcomesPerDayAcrossTheSpringChange) {
    test::CallsDb t;
    Conn& c = t.conn();
    test::put_agent(c, "a1", "Ana");
    const auto zone = timezone::resolve("Europe/Bucharest", std::nullopt);
    const std::int64_t now = utc(2026_y / 3 / 31, hours{10});
    const std::int64_t day29_end = utc(2026_y / 3 / 29, hours{21});  // 00:00 EEST on the 30th

    // Every row belongs to a1 and lasts 1000 ms, so the expected average stays 1000 whichever
    // calls are counted.
    auto call = [&](const char* id, std::int64_t at, const char* status,
                    std::optional<std::string> outcome = {}, const char* source = "sip") {
        put_call(c, RawCall{.id = id, .agent_id = "a1", .source = source, .status = status,
                            .started_at = at, .duration_ms = 1000, .outcome = outcome});
    };
    call("LATE2901", day29_end - 30 * 60'000, "resolved");                  // 23:30 on the 29th
    // Starts exactly on the boundary and must fall on the 30th, since a bucket includes its start
    // and excludes its end.
    call("EDGE3001", day29_end, "hangup");                                  // no caller turn
    call("TALK3001", day29_end + kHour, "hangup");
    // This single caller turn is what separates the call from EDGE3001: with it the hangup counts
    // as no_result, without it as no_conversation.
    put_turn(c, "TALK3001", 0, "caller", "alo");
    call("XFER3001", day29_end + 2 * kHour, "transferred", "achieved");
    call("TOOL3001", day29_end + 3 * kHour, "error");
    put_turn(c, "TOOL3001", 0, "tool", "crm", R"({"tool_name":"crm","tool_ok":true})");
    call("HANG3001", day29_end + 4 * kHour, "resolved", "partial");
    put_turn(c, "HANG3001", 0, "tool", "end", R"({"tool_name":"inchide_apelul","tool_ok":true})");
    // The outcome outweighs the status: resolved but not_achieved is counted as no_result.
    call("STEP3101", now - kHour, "resolved", "not_achieved");
    ASSERT_TRUE(c.execute("INSERT INTO after_call_steps (call_id, run, idx, tool, status, "
                          "started_at) VALUES ('STEP3101', 1, 0, 'crm', 'succeeded', 0)"));
    // This row and the two after it must not be counted: a test source, a call still live, and a
    // start beyond the end of the last bucket.
    call("TEST3001", day29_end + kHour, "resolved", {}, "test_voice");
    call("LIVE3101", now - kHour, "live");
    call("FUTURE01", now + 2 * kDay, "resolved");

    auto s = agent_stats::agent_stats(c, "a1", StatsPeriod::days7, zone, now).value();
    EXPECT_EQ(s.timezone, "Europe/Bucharest");
    EXPECT_EQ(s.bucket, StatsBucket::day);
    ASSERT_EQ(s.points.size(), 7u);
    EXPECT_EQ(s.from_ms, s.points.front().start_ms);
    EXPECT_EQ(s.to_ms, s.points.back().end_ms);
    // The seven points run from 25 to 31 March, so index 4 is the 29th.
    const auto& p29 = s.points[4];
    const auto& p30 = s.points[5];
    const auto& p31 = s.points[6];
    EXPECT_EQ(p29.start_ms, utc(2026_y / 3 / 28, hours{22}));
    EXPECT_EQ(p29.end_ms - p29.start_ms, 23 * kHour);
    EXPECT_EQ(p29.counts.total, 1u);
    EXPECT_EQ(p29.counts.resolved, 1u);

    // The five calls split into no_conversation, no_result, resolved, error and partial, one each.
    // transferred and with_tool come on top of that split, so the figures add up to more than the
    // total.
    EXPECT_EQ(p30.counts.total, 5u);
    EXPECT_EQ(p30.counts.no_conversation, 1u);  // EDGE3001
    EXPECT_EQ(p30.counts.no_result, 1u);        // TALK3001
    EXPECT_EQ(p30.counts.resolved, 1u);         // XFER3001 by its outcome
    EXPECT_EQ(p30.counts.transferred, 1u);
    EXPECT_EQ(p30.counts.error, 1u);
    EXPECT_EQ(p30.counts.partial, 1u);
    EXPECT_EQ(p30.counts.with_tool, 1u);  // TOOL3001; the end-call tool does not count

    EXPECT_EQ(p31.counts.total, 1u);
    EXPECT_EQ(p31.counts.no_result, 1u);
    EXPECT_EQ(p31.counts.with_tool, 1u);  // succeeded after-call step

    models::StatsCounts sum;
    for (const auto& p : s.points) sum += p.counts;
    EXPECT_EQ(s.totals, sum);
    // One call on the 29th, five on the 30th and one on the 31st.
    EXPECT_EQ(s.totals.total, 7u);
    EXPECT_EQ(s.avg_duration_ms, 1000.0);

    // An unknown agent is not an error: it gets the seven daily points of an empty history, zero
    // counts and a null average instead of 0.
    auto none = agent_stats::agent_stats(c, "nobody", StatsPeriod::all, zone, now).value();
    EXPECT_EQ(none.points.size(), 7u);
    EXPECT_EQ(none.totals, models::StatsCounts{});
    EXPECT_EQ(none.avg_duration_ms, std::nullopt);
}

}  // namespace
}  // namespace vortell::db
