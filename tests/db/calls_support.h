// Shared helpers of the call store tests: a migrated database and raw rows written the way
// other parts of the program (or older versions) leave them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/call_csv.h"
#include "db/call_impl.h"
#include "db/calls.h"
#include "db/db.h"
#include "db_support.h"

namespace vortell::db::test {

constexpr std::int64_t kHour = 3'600'000;  // [ms]
constexpr std::int64_t kDay = 24 * kHour;

// A call row as raw columns; absent values are NULL. `caller_key` comes from the triggers.
struct RawCall {
    std::string id;
    std::optional<std::string> agent_id;
    std::string agent_name = "Recepție";
    std::string source = "sip";
    std::optional<std::string> from_number;
    std::optional<std::string> to_number;
    std::string status = "resolved";
    std::int64_t started_at = 0;
    std::optional<std::int64_t> duration_ms;
    std::optional<double> cost_usd;
    std::optional<std::string> recording_path;
    std::optional<std::string> summary;
    std::string extracted = "[]";
    std::optional<std::string> latency;
    std::optional<std::string> forwarded_from;
    std::optional<std::string> outcome;
    std::optional<std::string> mode;
};

void put_call(Conn& c, const RawCall& call);
void put_agent(Conn& c, const std::string& id, const std::string& name,
               const std::string& status = "active");
void put_turn(Conn& c, const std::string& call_id, int idx, const std::string& role,
              const std::string& text, const std::string& meta = "{}", std::int64_t at_ms = 0);

// A fresh migrated database in its own temporary folder.
struct CallsDb {
    TempDir dir;
    DbPtr db = open_fresh(dir);
    Conn& conn();  // the connection, for single-threaded tests (no lock held)
    void unlock();  // the lock `conn()` took given back, for a work that takes it itself
    ~CallsDb();

private:
    std::optional<DbGuard> guard_;
};

}  // namespace vortell::db::test
