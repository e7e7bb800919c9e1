// The records of the two statistics views: the dashboard counters and one agent's statistics
// over a period. The call store computes them; only `StatsPeriod` is ever read (the argument
// `period` of `agent_stats`, which has no default), the rest are command results.
//
// Throughout, only real calls count (sources "twilio" and "sip"); test calls never do. Finished
// calls are those whose status is not "live".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/call_enums.h"

namespace vortell::models {

// The span of an agent's statistics, ending today.
enum class StatsPeriod { days7, days30, months2, months3, months12, all };
VORTELL_JSON_ENUM(StatsPeriod, "days7", "days30", "months2", "months3", "months12", "all")

// The width of each point of a series.
enum class StatsBucket { day, week, month };
VORTELL_JSON_ENUM(StatsBucket, "day", "week", "month")

// The bucket of a period. `start_days_back` is how many days before today the series starts
// (only "all" depends on it: days below 92, months from 644 on, weeks between).
StatsBucket stats_bucket(StatsPeriod period, std::int64_t start_days_back);

// What the counts need to know of one finished real call.
struct CountedCall {
    CallStatus status = CallStatus::resolved;
    std::optional<CallOutcome> outcome;
    bool conversation = false;  // the caller spoke a turn or the call has an stt latency
    bool with_tool = false;     // a tool call (other than the built-in end, transfer and caller
                                // memory tools) or an after-call step succeeded
};

// Counts of finished real calls of one agent in one interval. A call can count in several keys;
// `total` is not their sum.
struct StatsCounts {
    std::uint64_t total = 0;
    std::uint64_t resolved = 0;         // outcome achieved, or no outcome and status resolved
    std::uint64_t partial = 0;          // outcome partial
    std::uint64_t transferred = 0;      // status transferred
    std::uint64_t no_result = 0;        // outcome not_achieved, or no outcome, hangup, conversation
    std::uint64_t no_conversation = 0;  // outcome no_conversation, or no outcome, hangup, none
    std::uint64_t error = 0;            // status error
    std::uint64_t with_tool = 0;

    // Counts one call into every key it belongs to.
    void add(const CountedCall& call);
    StatsCounts& operator+=(const StatsCounts& other);
    bool operator==(const StatsCounts&) const = default;
};
constexpr auto json_record(const StatsCounts*) {
    using json::req;
    return json::record<StatsCounts>(
        "StatsCounts", req("total", &StatsCounts::total), req("resolved", &StatsCounts::resolved),
        req("partial", &StatsCounts::partial), req("transferred", &StatsCounts::transferred),
        req("no_result", &StatsCounts::no_result),
        req("no_conversation", &StatsCounts::no_conversation), req("error", &StatsCounts::error),
        req("with_tool", &StatsCounts::with_tool));
}

// Whether a finished real call counts as resolved (the dashboard's resolved share uses the same
// rule as `StatsCounts::resolved`).
bool counts_as_resolved(CallStatus status, const std::optional<CallOutcome>& outcome);

// One interval of the series, between two local midnights.
struct StatsPoint {
    std::int64_t start_ms = 0;  // [ms since the epoch] opening midnight
    std::int64_t end_ms = 0;    // [ms since the epoch] closing midnight, excluded
    StatsCounts counts;         // calls started within the interval

    bool operator==(const StatsPoint&) const = default;
};
constexpr auto json_record(const StatsPoint*) {
    using json::req;
    return json::record<StatsPoint>("StatsPoint", req("start_ms", &StatsPoint::start_ms),
                                    req("end_ms", &StatsPoint::end_ms),
                                    req("counts", &StatsPoint::counts));
}

// The statistics of one agent.
struct AgentStats {
    StatsPeriod period = StatsPeriod::days7;
    StatsBucket bucket = StatsBucket::day;
    std::string timezone;                         // IANA name whose midnights bound the points
    std::int64_t from_ms = 0;                     // start of the first point
    std::int64_t to_ms = 0;                       // end of the last point
    std::vector<StatsPoint> points;               // oldest first, without gaps
    StatsCounts totals;                           // each count summed over the points
    std::optional<double> avg_duration_ms;        // [ms] over counted calls with a duration
    std::optional<std::uint32_t> retention_days;  // absent when the period in effect is 0

    bool operator==(const AgentStats&) const = default;
};
constexpr auto json_record(const AgentStats*) {
    using json::opt;
    using json::req;
    return json::record<AgentStats>(
        "AgentStats", req("period", &AgentStats::period), req("bucket", &AgentStats::bucket),
        req("timezone", &AgentStats::timezone), req("from_ms", &AgentStats::from_ms),
        req("to_ms", &AgentStats::to_ms), req("points", &AgentStats::points),
        req("totals", &AgentStats::totals), opt("avg_duration_ms", &AgentStats::avg_duration_ms),
        opt("retention_days", &AgentStats::retention_days));
}

// One agent's real calls of today.
struct AgentCallCount {
    std::string agent_id;
    std::uint64_t count = 0;   // real calls started since the start of the day
    std::uint64_t people = 0;  // distinct callers (calls without caller key count one each)

    bool operator==(const AgentCallCount&) const = default;
};
constexpr auto json_record(const AgentCallCount*) {
    using json::req;
    return json::record<AgentCallCount>(
        "AgentCallCount", req("agent_id", &AgentCallCount::agent_id),
        req("count", &AgentCallCount::count), req("people", &AgentCallCount::people));
}

// The dashboard counters.
struct DashboardStats {
    std::uint64_t agents_total = 0;
    std::uint64_t agents_active = 0;
    std::uint64_t numbers_total = 0;
    std::uint64_t calls_live = 0;   // real calls in progress
    std::uint64_t calls_today = 0;  // real calls started at or after day_start_ms
    std::uint64_t people_today = 0;
    std::uint64_t calls_30d = 0;               // real calls of the last 2592000000 ms
    std::optional<double> resolved_today_pct;  // 0..100 unrounded; absent without finished calls
    std::optional<double> cost_today_usd;      // absent (not 0) when no call of today has a cost
    std::optional<double> cost_month_usd;      // the same since month_start_ms
    std::vector<AgentCallCount> calls_today_by_agent;  // most calls first; no agent left out

    bool operator==(const DashboardStats&) const = default;
};
constexpr auto json_record(const DashboardStats*) {
    using json::opt;
    using json::req;
    return json::record<DashboardStats>(
        "DashboardStats", req("agents_total", &DashboardStats::agents_total),
        req("agents_active", &DashboardStats::agents_active),
        req("numbers_total", &DashboardStats::numbers_total),
        req("calls_live", &DashboardStats::calls_live),
        req("calls_today", &DashboardStats::calls_today),
        req("people_today", &DashboardStats::people_today),
        req("calls_30d", &DashboardStats::calls_30d),
        opt("resolved_today_pct", &DashboardStats::resolved_today_pct),
        opt("cost_today_usd", &DashboardStats::cost_today_usd),
        opt("cost_month_usd", &DashboardStats::cost_month_usd),
        req("calls_today_by_agent", &DashboardStats::calls_today_by_agent));
}

// The resolved share of today's finished real calls: 100 * resolved / finished, unrounded;
// absent when there is no finished call.
std::optional<double> resolved_pct(std::uint64_t resolved, std::uint64_t finished);

}  // namespace vortell::models
