/*
 * Puts runs, steps and calls into the test database as raw rows, so a test can set up a state
 * without running the code that normally leads to it.
 */
#include "after_call_support.h"

#include <gtest/gtest.h>

namespace vortell::after_call::test {

void put_run(db::Conn& c, const RawRun& r) {
    // updated_at reuses ?13, so a new row has the same value there as in created_at.
    auto done = c.execute(
        "INSERT INTO after_call_runs (call_id, run, agent_id, status, skip_reason, dry, answer, error, model, tools, "
        "warnings, limit_hit, created_at, started_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?13)",
        r.call_id, r.run, r.agent_id, r.status, r.skip_reason, r.dry, r.answer, r.error, r.model, r.tools, r.warnings,
        r.limit_hit, r.created_at, r.started_at);
    // A fatal assertion returns from this helper only; the calling test is marked failed but goes
    // on.
    ASSERT_TRUE(done.has_value()) << done.error().message;
}

void put_step(db::Conn& c, const RawStep& s) {
    auto done = c.execute(
        "INSERT INTO after_call_steps (call_id, run, idx, server_id, server_name, tool, args, status, result, "
        "started_at, round) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        s.call_id, s.run, s.idx, s.server_id, s.server_name, s.tool, s.args, s.status, s.result, s.started_at, s.round);
    ASSERT_TRUE(done.has_value()) << done.error().message;
}

void put_simple_call(db::Conn& c, const std::string& id, std::int64_t started_at, std::optional<std::string> from) {
    // The agent row goes in only when it is missing, so one test can add several calls.
    auto agents = c.query_i64("SELECT count(*) FROM agents WHERE id = 'a1'");
    ASSERT_TRUE(agents.has_value());
    if (*agents == 0) db::test::put_agent(c, "a1", "Recepție");
    RawCall call;
    call.id = id;
    call.agent_id = "a1";
    call.from_number = std::move(from);
    call.to_number = "+40213001122";
    call.started_at = started_at;
    call.duration_ms = 61'500;
    db::test::put_call(c, call);
}

}  // namespace vortell::after_call::test
