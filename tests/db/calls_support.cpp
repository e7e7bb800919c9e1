/*
 * Writes call, agent and turn rows with plain SQL, so a test chooses the column values itself
 * instead of going through the store. A failed insert is a fatal gtest failure, which ends the
 * helper but not the test that called it. CallsDb takes the database lock on first use and keeps
 * it for later calls.
 */
#include "calls_support.h"

#include <gtest/gtest.h>

namespace vortell::db::test {

void put_call(Conn& c, const RawCall& k) {
    // The end is derived: NULL for a live call, otherwise start plus duration, with a missing
    // duration taken as 0. Start 500 and duration 1000 give 1500.
    auto r = c.execute(
        "INSERT INTO calls (id, agent_id, agent_name, source, direction, from_number, to_number, "
        "status, mode, started_at, ended_at, duration_ms, cost_usd, recording_path, summary, "
        "extracted, latency, forwarded_from, outcome) VALUES (?1, ?2, ?3, ?4, 'inbound', ?5, ?6, "
        "?7, ?8, ?9, CASE WHEN ?7 = 'live' THEN NULL ELSE ?9 + COALESCE(?10, 0) END, ?10, ?11, "
        "?12, ?13, ?14, ?15, ?16, ?17)",
        k.id, k.agent_id, k.agent_name, k.source, k.from_number, k.to_number, k.status, k.mode,
        k.started_at, k.duration_ms, k.cost_usd, k.recording_path, k.summary, k.extracted,
        k.latency, k.forwarded_from, k.outcome);
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

void put_agent(Conn& c, const std::string& id, const std::string& name, const std::string& status) {
    auto r = c.execute(
        "INSERT INTO agents (id, name, status, stt, llm, tts, created_at, updated_at) VALUES (?1, "
        "?2, ?3, '{}', '{}', '{}', 0, 0)",
        id, name, status);
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

void put_turn(Conn& c, const std::string& call_id, int idx, const std::string& role,
              const std::string& text, const std::string& meta, std::int64_t at_ms) {
    auto r = c.execute(
        "INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6)",
        call_id, idx, role, text, at_ms, meta);
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

Conn& CallsDb::conn() {
    if (!guard_) {
        auto g = db->lock();
        EXPECT_TRUE(g.has_value());
        guard_.emplace(std::move(*g));
    }
    return guard_->conn();
}

// A Conn reference obtained earlier must not be used after this; the next conn() takes the lock
// again.
void CallsDb::unlock() { guard_.reset(); }

// The lock goes before the database and its folder do.
CallsDb::~CallsDb() { guard_.reset(); }

}  // namespace vortell::db::test
