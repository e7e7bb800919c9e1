/*
 * Counts an agent's phone calls over a period, as a series of time buckets with totals and an
 * average duration. The period is first laid out as local calendar days, weeks or months, each
 * boundary is then turned into an instant, and one SQL statement sorts the calls into the buckets.
 * A bucket includes its start and excludes its end, which is the start of the next, so no call is
 * counted in two. Steps are taken on dates and not in milliseconds, so a day on which the clock
 * changes may last 23 or 25 hours.
 */
#include "db/stats_agent.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace vortell::db::agent_stats {

namespace {

using namespace std::chrono;
using date::days;
using date::local_days;
using date::sys_days;
using date::year_month_day;

// The years a date can hold here: 0001-01-01 to 9999-12-31.
constexpr std::int64_t kMinMs = -62'135'596'800'000;
constexpr std::int64_t kMaxMs = 253'402'300'799'999;

std::int64_t ms_of(sys_time<milliseconds> t) { return t.time_since_epoch().count(); }

// Going through a serial day count carries over month and year ends: 2024-02-28 plus 2 is
// 2024-03-01.
year_month_day plus_days(year_month_day d, int n) { return year_month_day{sys_days{d} + days{n}}; }

std::int64_t days_between(year_month_day from, year_month_day to) {
    return (sys_days{to} - sys_days{from}).count();
}

// The same day `n` calendar months earlier, or the last day of that month when it is shorter;
// today itself when the date cannot be formed.
year_month_day months_back(year_month_day d, int n) {
    // Year and month are moved without the day, which is then cut to fit: 2023-05-31 back 3 months
    // gives 2023-02, whose last day is 28, so the result is 2023-02-28.
    const date::year_month ym = date::year_month{d.year(), d.month()} - date::months{n};
    if (!ym.ok()) return d;
    const auto last = date::year_month_day_last{ym.year(), date::month_day_last{ym.month()}}.day();
    const year_month_day out{ym.year(), ym.month(), std::min(d.day(), last)};
    return out.ok() ? out : d;
}

year_month_day monday_on_or_before(year_month_day d) {
    const date::weekday wd{sys_days{d}};
    // Weekday subtraction wraps to 0..6: a Monday stays where it is and a Sunday goes back 6 days.
    return plus_days(d, -static_cast<int>((wd - date::Monday).count()));
}

year_month_day step(year_month_day d, models::StatsBucket kind) {
    switch (kind) {
        case models::StatsBucket::day: return plus_days(d, 1);
        case models::StatsBucket::week: return plus_days(d, 7);
        // This keeps the day number, which would give an invalid date from the 31st; `buckets`
        // steps by month only from the 1st.
        case models::StatsBucket::month: return d + date::months{1};
    }
    return plus_days(d, 1);
}


}  // namespace

year_month_day local_date(const timezone::Effective& zone, std::int64_t at_ms) {
    // An instant outside the supported years is read as the epoch, so the calendar arithmetic
    // stays within range.
    if (at_ms < kMinMs || at_ms > kMaxMs) at_ms = 0;
    const sys_time<milliseconds> t{milliseconds{at_ms}};
    // Without a zone the date is taken in UTC. Flooring, unlike truncation, puts -1 ms on
    // 1969-12-31.
    if (zone.zone == nullptr) return year_month_day{floor<days>(t)};
    const auto local = zone.zone->to_local(t);
    return year_month_day{floor<days>(local)};
}

std::int64_t midnight(const timezone::Effective& zone, year_month_day day) {
    const local_days ld{day};
    if (zone.zone != nullptr) {
        // In some zones the clock change falls at midnight, so 00:00 may not exist. The day then
        // starts at the first whole hour that does, for example 01:00.
        for (int h = 0; h <= 3; ++h) {
            const date::local_seconds lt = ld + hours{h};
            const auto info = zone.zone->get_info(lt);
            if (info.result == date::local_info::unique || info.result == date::local_info::ambiguous) {
                // Where the hour occurs twice, `first` is the period before the change: the
                // earlier of the two instants.
                const sys_seconds at{lt.time_since_epoch() - info.first.offset};
                return ms_of(time_point_cast<milliseconds>(at));
            }
            // nonexistent: the clock jumped over this hour; try the next one.
        }
    }
    // Reached without a zone, or when none of the four hours exists on that day: midnight UTC
    // stands in.
    return ms_of(time_point_cast<milliseconds>(sys_days{day}));
}

std::pair<models::StatsBucket, std::vector<Bucket>> buckets(models::StatsPeriod period,
                                                            const timezone::Effective& zone,
                                                            std::int64_t now_ms,
                                                            std::optional<std::int64_t> first_call_ms) {
    using models::StatsBucket;
    using models::StatsPeriod;
    const year_month_day today = local_date(zone, now_ms);
    StatsBucket kind = StatsBucket::day;
    year_month_day day = today;
    switch (period) {
        // Today counts as one of the days, hence 6 back for 7 days and 29 back for 30.
        case StatsPeriod::days7: day = plus_days(today, -6); break;
        case StatsPeriod::days30: day = plus_days(today, -29); break;
        // The day after the same date: on 2024-05-15 this starts at 2024-03-16, so the 15th is not
        // covered at both ends.
        case StatsPeriod::months2: day = plus_days(months_back(today, 2), 1); break;
        case StatsPeriod::months3: day = plus_days(months_back(today, 3), 1); break;
        case StatsPeriod::months12:
            kind = StatsBucket::week;
            // Weeks start on Monday, so the first may reach back before the period: on 2024-05-15
            // the start 2023-05-16, a Tuesday, moves to 2023-05-15.
            day = monday_on_or_before(plus_days(months_back(today, 12), 1));
            break;
        case StatsPeriod::all: {
            const year_month_day first = first_call_ms ? local_date(zone, *first_call_ms) : today;
            const year_month_day week_ago = plus_days(today, -6);
            // At least seven days are shown, also when there is no call yet or the first one is
            // recent or dated after today.
            const year_month_day origin = sys_days{first} < sys_days{week_ago} ? first : week_ago;
            const auto span = days_between(origin, today);
            // The bucket size grows with the span to limit their number: a span of 91 gives 92
            // days, 92 to 643 give at most 93 weeks, and anything longer is shown by month.
            if (span < 92) {
                day = origin;
            } else if (span < 644) {
                kind = StatsBucket::week;
                day = monday_on_or_before(origin);
            } else {
                kind = StatsBucket::month;
                day = year_month_day{origin.year(), origin.month(), date::day{1}};
            }
            break;
        }
    }

    std::vector<Bucket> out;
    // The last bucket is the one that holds today and runs to its full end, so that end usually
    // lies after now.
    while (sys_days{day} <= sys_days{today}) {
        const year_month_day next = step(day, kind);
        out.push_back({midnight(zone, day), midnight(zone, next)});
        if (sys_days{next} > sys_days{today}) break;
        day = next;
    }
    return {kind, std::move(out)};
}

Result<models::AgentStats> agent_stats(Conn& conn, std::string_view agent_id,
                                       models::StatsPeriod period, const timezone::Effective& zone,
                                       std::int64_t now_ms) {
    std::optional<std::int64_t> first_call;
    if (period == models::StatsPeriod::all) {
        // MIN without matching calls still gives a row, holding NULL, which leaves `first_call`
        // empty. The typeof test skips damaged values, since a minimum that is not an integer
        // would fail `opt_i64` and the whole request.
        auto st = VT_TRY(conn.prepare(
            "SELECT MIN(CASE WHEN typeof(started_at) = 'integer' THEN started_at END) FROM calls "
            "WHERE agent_id = ?1 AND source IN ('twilio', 'sip') "
            "AND status != 'live'"));
        VT_CHECK(st.bind(1, agent_id));
        if (VT_TRY(st.step())) first_call = VT_TRY(st.row().opt_i64(0));
    }
    auto [kind, list] = buckets(period, zone, now_ms, first_call);

    models::AgentStats s;
    s.period = period;
    s.bucket = kind;
    s.timezone = zone.name;
    s.from_ms = list.empty() ? now_ms : list.front().start_ms;
    s.to_ms = list.empty() ? now_ms : list.back().end_ms;

    // The boundaries travel as one JSON parameter, so the SQL stays the same for any number of
    // buckets. Two buckets look like [[0,86400000],[86400000,172800000]], and json_each numbers
    // them 0 and 1, their positions in `list`.
    std::string json = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) json += ',';
        json += fmt::format("[{},{}]", list[i].start_ms, list[i].end_ms);
    }
    json += ']';

    // One row per bucket (a left join keeps empty buckets); the index on (agent_id, started_at)
    // answers each bucket's range, and the turn and step tests run only for calls inside it.
    // A stored value that does not read counts as absent, as the row readers read it: JSON is
    // only looked into when it is JSON (json_extract fails the whole statement otherwise), and
    // only integer durations are summed (one text made the sum a real).
    static constexpr std::string_view kSql =
        "WITH b(i, s, e) AS (SELECT key, json_extract(value, '$[0]'), json_extract(value, '$[1]') "
        "FROM json_each(?1)), "
        "k AS (SELECT b.i AS i, c.id AS id, c.status AS status, c.outcome AS outcome, "
        "CASE WHEN typeof(c.duration_ms) = 'integer' THEN c.duration_ms END AS duration_ms, "
        "(NOT EXISTS (SELECT 1 FROM call_turns t WHERE t.call_id = c.id AND t.role = 'caller') "
        "AND CASE WHEN json_valid(c.latency) THEN json_extract(c.latency, '$.stt_ms') END IS NULL) AS silent, "
        "(EXISTS (SELECT 1 FROM call_turns t WHERE t.call_id = c.id AND t.role = 'tool' AND "
        "CASE WHEN json_valid(t.meta) THEN json_extract(t.meta, '$.tool_ok') = 1 AND "
        "COALESCE(json_extract(t.meta, '$.tool_name'), '') NOT IN ('inchide_apelul', 'transfera_apelul', "
        "'memorie_apelant') ELSE 0 END) OR EXISTS (SELECT 1 "
        "FROM after_call_steps a WHERE a.call_id = c.id AND a.status = 'succeeded')) AS tool "
        "FROM b LEFT JOIN calls c ON c.agent_id = ?2 AND c.source IN ('twilio', 'sip') AND "
        "c.status != 'live' AND c.started_at >= b.s AND c.started_at < b.e) "
        "SELECT i, COUNT(id), "
        "COALESCE(SUM(outcome = 'achieved' OR (outcome IS NULL AND status = 'resolved')), 0), "
        "COALESCE(SUM(outcome = 'partial'), 0), "
        "COALESCE(SUM(status = 'transferred'), 0), "
        "COALESCE(SUM(outcome = 'not_achieved' OR (outcome IS NULL AND status = 'hangup' AND NOT "
        "silent)), 0), "
        "COALESCE(SUM(outcome = 'no_conversation' OR (outcome IS NULL AND status = 'hangup' AND "
        "silent)), 0), "
        "COALESCE(SUM(status = 'error'), 0), "
        "COALESCE(SUM(id IS NOT NULL AND tool), 0), "
        "COALESCE(SUM(duration_ms), 0), COUNT(duration_ms) "
        "FROM k GROUP BY i ORDER BY i";
    // A stored outcome decides the result; status stands in for resolved and hangup only when
    // outcome is NULL. Transferred and error look at status alone, so a transferred call with
    // outcome 'achieved' counts under both, and the counts need not add up to the total. COALESCE
    // gives an empty bucket zeros, which `i64` can read where it would fail on NULL.
    auto st = VT_TRY(conn.prepare(kSql));
    VT_CHECK(st.bind(1, json));
    VT_CHECK(st.bind(2, agent_id));
    std::int64_t duration_sum = 0;
    std::int64_t duration_n = 0;
    while (VT_TRY(st.step())) {
        const auto r = st.row();
        const auto i = VT_TRY(r.i64(0));
        // The number indexes `list` below, so it is checked first, the negative case before the
        // cast to unsigned.
        if (i < 0 || static_cast<std::size_t>(i) >= list.size()) continue;
        models::StatsPoint p;
        p.start_ms = list[static_cast<std::size_t>(i)].start_ms;
        p.end_ms = list[static_cast<std::size_t>(i)].end_ms;
        p.counts.total = count_value(VT_TRY(r.i64(1)));
        p.counts.resolved = count_value(VT_TRY(r.i64(2)));
        p.counts.partial = count_value(VT_TRY(r.i64(3)));
        p.counts.transferred = count_value(VT_TRY(r.i64(4)));
        // A hangup without an outcome counts here if the caller has a turn or the latency record
        // holds stt_ms; with neither it goes to `no_conversation`.
        p.counts.no_result = count_value(VT_TRY(r.i64(5)));
        p.counts.no_conversation = count_value(VT_TRY(r.i64(6)));
        p.counts.error = count_value(VT_TRY(r.i64(7)));
        // Counts calls with a successful tool turn, other than the three tool names listed in the
        // query, or with a succeeded after-call step.
        p.counts.with_tool = count_value(VT_TRY(r.i64(8)));
        // Sums and counts are gathered across buckets, so each call weighs the same: 60000 over 2
        // calls and 90000 over 1 give 150000 / 3 = 50000, not the 60000 that averaging the two
        // bucket averages would give.
        duration_sum += VT_TRY(r.i64(9));
        duration_n += VT_TRY(r.i64(10));
        s.totals += p.counts;
        s.points.push_back(p);
    }
    // Without a readable duration there is no division, and the average stays as `AgentStats`
    // initialises it.
    if (duration_n > 0) {
        s.avg_duration_ms = static_cast<double>(duration_sum) / static_cast<double>(duration_n);
    }
    return s;
}

}  // namespace vortell::db::agent_stats
