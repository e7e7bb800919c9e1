// Shared helpers of the after-call tests: a migrated database with calls, and runs and steps
// written as raw rows, the way the store (or an older version) leaves them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calls_support.h"

namespace vortell::after_call::test {

using db::test::CallsDb;
using db::test::RawCall;

struct RawRun {
    std::string call_id;
    std::uint32_t run = 1;
    std::string agent_id = "a1";
    std::string status = "done";
    std::optional<std::string> skip_reason;
    bool dry = false;
    std::optional<std::string> answer;
    std::optional<std::string> error;
    std::optional<std::string> model;
    std::optional<std::string> tools;     // JSON list of AfterCallToolInfo
    std::optional<std::string> warnings;  // JSON list of texts
    std::optional<std::string> limit_hit;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;
};

struct RawStep {
    std::string call_id;
    std::uint32_t run = 1;
    std::uint32_t idx = 0;
    std::string tool = "t";
    std::string status = "succeeded";
    std::optional<std::string> server_id;
    std::string server_name;
    std::optional<std::string> result;
    std::optional<std::uint32_t> round;
    std::string args = "{}";
    std::int64_t started_at = 0;
};

void put_run(db::Conn& c, const RawRun& run);
void put_step(db::Conn& c, const RawStep& step);
// A finished call of agent "a1" (agent row included once) from `from` at `started_at`.
void put_simple_call(db::Conn& c, const std::string& id, std::int64_t started_at,
                     std::optional<std::string> from = "+40722000111");

}  // namespace vortell::after_call::test
