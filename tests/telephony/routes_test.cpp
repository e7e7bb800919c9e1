// The routing decision of an incoming call: opening hours in the application's zone (daylight
// saving included), the order of the refusal reasons, the fallback number, the forwarded-from
// number and each forwarding rule, against a real migrated database.
#include <gtest/gtest.h>

#include <chrono>

#include <date/date.h>

#include "core/json.h"
#include "db/agents.h"
#include "db/numbers.h"
#include "telephony/routes.h"
#include "telephony/schedule.h"

namespace vortell::telephony {
namespace {

using models::Schedule;
using models::ScheduleInterval;
namespace reason = route_reason;

// [ms since the Unix epoch] of a UTC date and time.
std::int64_t utc(int y, unsigned m, unsigned d, int hh, int mm = 0) {
    using namespace std::chrono;
    // The date library's sys_days counts in UTC and no zone is applied here, so the caller has
    // already subtracted the local offset: 09:00 in a UTC+2 winter is written as hour 7.
    const auto t = date::sys_days{date::year{y} / date::month{m} / date::day{d}} + hours(hh) + minutes(mm);
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

timezone::Effective zone(const char* name) { return timezone::resolve(name, std::nullopt); }

// Each interval is {day, start minute, end minute}: day 0 is Monday and 6 Sunday, and minutes
// count from local midnight. Clearing always_on lets the intervals alone decide, so an empty list
// means closed all week.
Schedule hours(std::vector<ScheduleInterval> intervals) {
    Schedule s;
    s.always_on = false;
    s.intervals = std::move(intervals);
    return s;
}

TEST(IsOpen, WeeklyHoursInLocalTimeAcrossDaylightSaving) {
    const auto bucharest = zone("Europe/Bucharest");
    // 540 is 9 * 60 and 1020 is 17 * 60. The start belongs to the interval and the end does not,
    // which the 09:00 and 17:00 rows below pin down.
    const Schedule monday_9_to_17 = hours({{0, 540, 1020}});
    const Schedule sunday_3_to_4 = hours({{6, 180, 240}});
    struct Case {
        const char* what;
        // Refers to one of the two schedules above, so those must outlive the table.
        const Schedule& schedule;
        std::int64_t at;
        bool open;
    };
    // The `at` values are UTC and the labels are local. In the first row 07:00 UTC plus two hours
    // is minute 540 of day 0, just inside; 15:00 UTC becomes minute 1020, just outside.
    const Case cases[] = {
        // Winter (UTC+2): Monday 24 March 2025.
        {"09:00 opens", monday_9_to_17, utc(2025, 3, 24, 7), true},
        {"08:59 closed", monday_9_to_17, utc(2025, 3, 24, 6, 59), false},
        {"16:59 open", monday_9_to_17, utc(2025, 3, 24, 14, 59), true},
        {"17:00 closed", monday_9_to_17, utc(2025, 3, 24, 15), false},
        {"16:30 winter", monday_9_to_17, utc(2025, 3, 24, 14, 30), true},
        {"Tuesday closed", monday_9_to_17, utc(2025, 3, 25, 7), false},
        // Summer (UTC+3) a week later: the same UTC instant is an hour later locally.
        {"17:30 summer", monday_9_to_17, utc(2025, 3, 31, 14, 30), false},
        {"09:00 summer", monday_9_to_17, utc(2025, 3, 31, 6), true},
        // 30 March 2025: the clock jumps from 03:00 to 04:00, so 03:00-03:59 never happens.
        {"02:59 before the jump", sunday_3_to_4, utc(2025, 3, 30, 0, 59), false},
        {"04:00 after the jump", sunday_3_to_4, utc(2025, 3, 30, 1), false},
        // 26 October 2025: 03:00-03:59 happens twice, and is open both times.
        {"03:30 first time", sunday_3_to_4, utc(2025, 10, 26, 0, 30), true},
        {"03:30 second time", sunday_3_to_4, utc(2025, 10, 26, 1, 30), true},
        {"04:00 after the fall back", sunday_3_to_4, utc(2025, 10, 26, 2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_open(c.schedule, bucharest, c.at), c.open) << c.what;
}

TEST(IsOpen, DayBoundariesAndDegenerateIntervals) {
    const auto rome = zone("Europe/Rome");  // one hour ahead of UTC in winter
    // Tuesday 00:00-01:00 local is open at Monday 23:30 UTC.
    EXPECT_TRUE(is_open(hours({{1, 0, 60}}), rome, utc(2025, 1, 13, 23, 30)));
    // The weekday must come from the local date: 23:30 UTC on Monday is minute 30 of Tuesday in
    // Rome, so Monday's first hour is already long past.
    EXPECT_FALSE(is_open(hours({{0, 0, 60}}), rome, utc(2025, 1, 13, 23, 30)));
    // 1440 covers the day up to 23:59; an end not after the start never opens.
    EXPECT_TRUE(is_open(hours({{0, 1380, 1440}}), rome, utc(2025, 1, 13, 22, 59)));
    // 10:30 UTC is minute 690 in Rome, which lies between 650 and 700. Swapping the ends of a
    // reversed interval would therefore open it and fail here, as would reading equal ends as a
    // whole day.
    EXPECT_FALSE(is_open(hours({{0, 600, 600}, {0, 700, 650}}), rome, utc(2025, 1, 13, 10, 30)));
    // No intervals: closed at every instant; always on: open whatever the intervals say.
    EXPECT_FALSE(is_open(hours({}), rome, utc(2025, 1, 13, 10)));
    // The list stays empty, so only the flag can make this schedule open.
    Schedule always = hours({});
    always.always_on = true;
    EXPECT_TRUE(is_open(always, rome, utc(2025, 1, 13, 3)));
}

// Fields not set here keep their defaults. The "answered" row below compares a whole Route,
// including the agent inside it, so both sides have to be built from the same object.
models::Agent agent(const char* id, models::AgentStatus status) {
    models::Agent a;
    a.id = id;
    a.input.name = id;
    a.input.status = status;
    return a;
}

// decide() gets the number, agent, switch, zone and time as arguments, so no database is needed.
// The rows fix the order of the checks: number missing, answering switched off, closed, no agent,
// agent paused. An earlier reason hides the later ones.
TEST(Decide, FirstApplicableRuleWithFallback) {
    const auto utc_zone = zone("UTC");
    const std::int64_t monday_10 = utc(2025, 1, 13, 10);
    // The schedule is left at its default, and the "answered" row depends on that default being
    // open.
    models::PhoneNumber open_number;
    open_number.id = "n1";
    open_number.e164 = "+40700000101";
    models::PhoneNumber closed = open_number;
    closed.schedule = hours({{1, 0, 1440}});  // Tuesdays only
    // Takes the number by value, so the shared open_number and closed stay without a fallback for
    // the rows that need none.
    auto with_fallback = [](models::PhoneNumber n, std::optional<std::string> fb) {
        n.fallback_number = std::move(fb);
        return n;
    };
    const auto active = agent("a1", models::AgentStatus::active);
    const auto paused = agent("a2", models::AgentStatus::paused);
    // The outer blanks are deliberate: the forward target must equal the stored text exactly, so
    // trimming or reformatting it in decide() would fail the rows that use this.
    const Route::Forward to_owner{" +40 700 000 999 "};

    struct Case {
        const char* what;
        std::optional<models::PhoneNumber> number;
        std::optional<models::Agent> agent;
        bool auto_answer;
        Route expected;
    };
    const Case cases[] = {
        {"no number, never forwarded", std::nullopt, active, false, {Route::Reject{}, reason::kNotImported}},
        {"calls off wins over hours and agent", with_fallback(closed, " +40 700 000 999 "), std::nullopt, false,
         {to_owner, reason::kAutoAnswerOff}},
        {"closed without fallback", closed, active, true, {Route::Reject{}, reason::kClosed}},
        {"closed with fallback, kept as stored", with_fallback(closed, " +40 700 000 999 "), active, true,
         {to_owner, reason::kClosed}},
        {"empty fallback rejects", with_fallback(closed, ""), active, true, {Route::Reject{}, reason::kClosed}},
        {"no agent", open_number, std::nullopt, true, {Route::Reject{}, reason::kNoAgent}},
        {"paused agent", with_fallback(open_number, "+40700000999"), paused, true,
         {Route::Forward{"+40700000999"}, reason::kAgentPaused}},
        {"answered", open_number, active, true, {Route::Answer{active}, reason::kAgent}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide(c.number, c.agent, c.auto_answer, utc_zone, monday_10), c.expected) << c.what;
    }
}

TEST(ForwardedNumber, CleanedAndNeverTheLineItself) {
    models::PhoneNumber line;
    line.e164 = "+40700000101";
    models::PhoneNumber catch_all;
    // "*" stands for no particular line, so it cannot be compared with the forwarding number. The
    // called number takes its place in that check, as it does when there is no number at all.
    catch_all.e164 = "*";
    using O = std::optional<std::string>;
    struct Case {
        const char* what;
        O raw;
        std::optional<models::PhoneNumber> number;
        O called;
        O expected;
    };
    // A forwarding number equal to the line says nothing about where the call came from and gives
    // nullopt. Notation must not hide this: "0700000101" without its trunk zero is the tail of
    // "+40700000101".
    const Case cases[] = {
        {"absent", std::nullopt, line, O("+40700000101"), std::nullopt},
        {"withheld", O("anonymous"), line, std::nullopt, std::nullopt},
        {"the line itself, national form", O("0700000101"), line, std::nullopt, std::nullopt},
        {"another number", O("+40700000201"), line, std::nullopt, O("+40700000201")},
        {"national form made E.164", O("0700000201"), line, std::nullopt, O("+40700000201")},
        {"catch-all: the called number itself", O("+40700000101"), catch_all, O("0700000101"), std::nullopt},
        {"no number: the called number itself", O("0040700000101"), std::nullopt, O("+40700000101"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(forwarded_number(c.raw, c.number, c.called), c.expected) << c.what;
}

// Gives each test its own database with four agents, one of them paused, and one number that
// belongs to "own". Tests change that number through set() and rules(), then read it back with
// number().
class PickAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // An in-memory SQLite database lives only as long as its connection. That is why this same
        // connection is moved through init_connection into the Db; a second open would see an
        // empty database.
        auto conn = db::Conn::open(":memory:");
        ASSERT_TRUE(conn) << conn.error();
        auto ready = db::init_connection(std::move(*conn));
        ASSERT_TRUE(ready) << ready.error();
        db_ = db::Db::adopt(std::move(*ready));
        for (auto [id, status] : {std::pair{"own", models::AgentStatus::active},
                                  std::pair{"ruled", models::AgentStatus::active},
                                  std::pair{"other", models::AgentStatus::active},
                                  std::pair{"resting", models::AgentStatus::paused}}) {
            models::AgentInput in;
            in.name = id;
            in.status = status;
            // Agents are inserted before the number is pointed at one, because agent_id is a
            // foreign key and needs an existing row.
            ASSERT_TRUE(db_->with([&](db::Conn& c) { return db::agents::insert(c, id, in); }));
        }
        auto n = db_->with([](db::Conn& c) { return db::numbers::insert(c, "PN1", "+40700000101", "Office"); });
        ASSERT_TRUE(n) << n.error();
        number_id_ = n->id;
        set("agent_id = 'own'");
    }

    // The assignment becomes part of the SQL text, so string values bring their own single quotes;
    // only the id is bound. A failed assertion here leaves this helper but does not stop the
    // calling test.
    void set(const std::string& assignment) {
        auto r = db_->with([&](db::Conn& c) {
            return c.execute("UPDATE numbers SET " + assignment + " WHERE id = ?1", number_id_);
        });
        ASSERT_TRUE(r) << r.error();
    }
    // The JSON sits between single quotes in the statement, so it must not contain an apostrophe.
    void rules(const char* json_text) { set(std::string("forward_rules = '") + json_text + "'"); }

    // Reads the row again on every call, so changes made by set() or by pick_agent() itself are
    // visible.
    models::PhoneNumber number() {
        return db_->with([&](db::Conn& c) { return db::numbers::get(c, number_id_); }).value();
    }
    // Reduces the chosen agent to its id for easy comparison. The fixed time is the one
    // RecordsTheForwardedCallOnlyWhenThereIsOne expects in last_forwarded_at.
    std::optional<std::string> picked(std::optional<std::string> forwarded) {
        auto a = pick_agent(*db_, number(), forwarded, 1'700'000'000'000);
        return a ? std::optional<std::string>(a->id) : std::nullopt;
    }

    db::DbPtr db_;
    std::string number_id_;
};

TEST_F(PickAgent, ForwardingRulesInOrderWithFallBackToTheNumbersAgent) {
    rules(R"({"rules":[{"from":"+40700000201","agent_id":""},{"from":"+40700000201","agent_id":"ruled"},)"
          R"({"from":"+40700000301","agent_id":"gone"},{"from":"+40700000401","agent_id":"resting"}],)"
          R"("unknown_agent_id":"other"})");
    using O = std::optional<std::string>;
    EXPECT_EQ(picked(O("0700000201")), O("ruled")) << "an empty agent is skipped; national form matches";
    // "gone" was never inserted. A rule that matches but has no usable agent leads to the number's
    // own agent, not to unknown_agent_id, which would have given "other".
    EXPECT_EQ(picked(O("+40700000301")), O("own")) << "a deleted agent falls back";
    EXPECT_EQ(picked(O("+40700000401")), O("own")) << "a paused agent falls back";
    EXPECT_EQ(picked(O("+40700000999")), O("other")) << "no rule: the agent for unknown sources";
    EXPECT_EQ(picked(std::nullopt), O("own")) << "not forwarded";
    EXPECT_EQ(picked(O("   ")), O("own")) << "blank";
}

TEST_F(PickAgent, RecordsTheForwardedCallOnlyWhenThereIsOne) {
    EXPECT_EQ(picked(std::nullopt), std::optional<std::string>("own"));
    EXPECT_EQ(number().last_forwarded_from, std::nullopt);
    // Called only for its side effect on the row; the check before it shows that the call without
    // a forwarding number wrote nothing.
    picked(std::string("+40700000201"));
    EXPECT_EQ(number().last_forwarded_from, std::optional<std::string>("+40700000201"));
    EXPECT_EQ(number().last_forwarded_at, std::optional<std::int64_t>(1'700'000'000'000));
}

TEST_F(PickAgent, PausedOrMissingOwnAgentIsRefusedByTheDecision) {
    rules(R"({"rules":[{"from":"+40700000401","agent_id":"resting"}]})");
    set("agent_id = 'resting'");
    const auto zone_utc = zone("UTC");
    // The rule's agent and the number's own agent are both "resting". The fallback to the own
    // agent returns it although it is paused, and decide() then refuses the call, so the caller
    // gets the paused reason instead of "no agent".
    auto routed = decide(number(), pick_agent(*db_, number(), std::string("+40700000401"), 0), true, zone_utc, 0);
    EXPECT_EQ(routed.reason, reason::kAgentPaused);

    // An id whose agent is gone (the foreign key would have cleared it; an older file may not).
    ASSERT_TRUE(db_->with([](db::Conn& c) { return c.exec("PRAGMA foreign_keys = OFF"); }));
    set("agent_id = 'deleted'");
    // The rule for "resting" is still stored but cannot apply without a forwarding number. Only
    // the own id is looked up, and it finds no agent.
    routed = decide(number(), pick_agent(*db_, number(), std::nullopt, 0), true, zone_utc, 0);
    EXPECT_EQ(routed.reason, reason::kNoAgent);
    EXPECT_EQ(pick_agent(*db_, std::nullopt, std::string("+40700000201"), 0), std::nullopt);
}

TEST_F(PickAgent, RouteCallRunsTheWholeDecisionInTheEffectiveZone) {
    // route_call() takes no zone argument and uses this setting, which lives outside the fixture's
    // database. The last statement therefore sets "auto" again, so that later tests do not run in
    // this zone.
    timezone::set_setting("Europe/Bucharest");
    set(R"(schedule = '{"always_on":false,"name":"","intervals":[{"day":0,"start_min":540,"end_min":1020}]}')");
    set("fallback_number = '+40700000999'");
    // 16:30 in winter is open; the same UTC instant in summer is 17:30 and closed.
    auto winter = route_call(*db_, number(), std::string("0700000201"), std::string("+40700000101"), true,
                             utc(2025, 3, 24, 14, 30));
    // 14:30 UTC is local minute 990, before the end at 1020. This has to be a fatal assertion
    // because the next line dereferences the answer.
    ASSERT_TRUE(winter.route.answer());
    EXPECT_EQ(winter.route.answer()->agent.id, "own");
    EXPECT_EQ(winter.forwarded_from, std::optional<std::string>("+40700000201"));
    // With the summer offset the same UTC time is minute 1050, past 1020, so the stored fallback
    // number receives the call.
    auto summer = route_call(*db_, number(), std::nullopt, std::nullopt, true, utc(2025, 3, 31, 14, 30));
    EXPECT_EQ(summer.route, (Route{Route::Forward{"+40700000999"}, reason::kClosed}));
    // A missing number is refused before hours or agent matter, so the time of 0 has no influence
    // on the result.
    auto unknown = route_call(*db_, std::nullopt, std::nullopt, std::string("+40700000555"), true, 0);
    EXPECT_EQ(unknown.route, (Route{Route::Reject{}, reason::kNotImported}));
    timezone::set_setting("auto");
}

}  // namespace
}  // namespace vortell::telephony
