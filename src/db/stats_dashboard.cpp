// The dashboard figures: a fixed set of small queries under one lock hold, real calls only.
#include <fmt/format.h>

#include "core/util.h"
#include "db/call_impl.h"
#include "db/calls.h"

namespace vortell::db::calls {

namespace {

// Thirty spans of 24 hours (30 x 86'400'000 ms) counted back from now, so this window follows
// neither local midnights nor calendar months. The number is past the range of a signed 32-bit
// integer.
constexpr std::int64_t k30DaysMs = 2'592'000'000;


}  // namespace

// The caller works out where the day and the month begin in its time zone; only the 30-day window
// reads the clock here.
Result<models::DashboardStats> dashboard_stats(Conn& conn, std::int64_t day_start_ms,
                                               std::int64_t month_start_ms) {
    models::DashboardStats s;
    const std::int64_t cutoff_30d = util::now_ms() - k30DaysMs;
    const std::string real(REAL_CALLS);

    s.agents_total = count_value(VT_TRY(conn.query_i64("SELECT COUNT(*) FROM agents")));
    s.agents_active =
        count_value(VT_TRY(conn.query_i64("SELECT COUNT(*) FROM agents WHERE status = 'active'")));
    s.numbers_total = count_value(VT_TRY(conn.query_i64("SELECT COUNT(*) FROM numbers")));
    s.calls_live = count_value(
        VT_TRY(conn.query_i64("SELECT COUNT(*) FROM calls WHERE status = 'live' AND " + real)));
    {
        // COUNT(DISTINCT) skips NULL, so a call whose key is NULL counts as a call but not as a
        // person. Three calls with the keys a, a, b give 3 calls and 2 people.
        auto st = VT_TRY(conn.prepare(fmt::format(
            "SELECT COUNT(*), COUNT(DISTINCT {}) FROM calls c WHERE c.started_at >= ?1 AND c.{}",
            GROUP_KEY, REAL_CALLS)));
        VT_CHECK(st.bind(1, day_start_ms));
        if (VT_TRY(st.step())) {
            s.calls_today = count_value(VT_TRY(st.row().i64(0)));
            s.people_today = count_value(VT_TRY(st.row().i64(1)));
        }
    }
    s.calls_30d = count_value(VT_TRY(conn.query_i64(
        "SELECT COUNT(*) FROM calls WHERE started_at >= ?1 AND " + real, cutoff_30d)));
    {
        // Live calls stay out of the rate, as they are not finished. SUM over no rows is NULL,
        // which COALESCE turns into an integer to read.
        auto st = VT_TRY(conn.prepare(fmt::format(
            "SELECT COUNT(*), COALESCE(SUM({}), 0) FROM calls WHERE started_at >= ?1 AND status != "
            "'live' AND {}",
            ACHIEVED_CALL, REAL_CALLS)));
        VT_CHECK(st.bind(1, day_start_ms));
        if (VT_TRY(st.step())) {
            const auto finished = VT_TRY(st.row().i64(0));
            const auto achieved = VT_TRY(st.row().i64(1));
            // Without a finished call there is no rate to give, and the division would be by zero.
            // 3 achieved of 4 finished gives 75.0.
            if (finished > 0) {
                s.resolved_today_pct =
                    static_cast<double>(achieved) * 100.0 / static_cast<double>(finished);
            }
        }
    }
    // SQLite may hold a text or a blob in any ordinary column; such a cost becomes NULL, which SUM
    // skips. With no numeric cost at all the sum is NULL, so the figure is absent and not 0.
    const std::string cost_sql =
        "SELECT SUM(CASE WHEN typeof(cost_usd) IN ('integer', 'real') THEN cost_usd END) FROM calls WHERE "
        "started_at >= ?1 AND " + real;
    auto cost = [&](std::int64_t from) -> Result<std::optional<double>> {
        auto r = VT_TRY(conn.query_opt(cost_sql, [](const Row& row) { return row.opt_f64(0); }, from));
        return r ? *r : std::nullopt;
    };
    s.cost_today_usd = VT_TRY(cost(day_start_ms));
    s.cost_month_usd = VT_TRY(cost(month_start_ms));
    // Calls without a text agent_id are left out, so these counts may add up to less than
    // calls_today. Someone who called two agents counts under both, yet once in people_today.
    s.calls_today_by_agent = VT_TRY(conn.query_all(
        fmt::format("SELECT c.agent_id, COUNT(*), COUNT(DISTINCT {}) FROM calls c WHERE "
                    "c.started_at >= ?1 AND typeof(c.agent_id) = 'text' AND c.{} GROUP BY c.agent_id "
                    "ORDER BY COUNT(*) DESC",
                    GROUP_KEY, REAL_CALLS),
        [](const Row& r) -> Result<models::AgentCallCount> {
            models::AgentCallCount a;
            a.agent_id = VT_TRY(r.text(0));
            a.count = count_value(VT_TRY(r.i64(1)));
            a.people = count_value(VT_TRY(r.i64(2)));
            return a;
        },
        day_start_ms));
    return s;
}

}  // namespace vortell::db::calls
