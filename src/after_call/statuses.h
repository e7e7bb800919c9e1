// The small vocabulary of after-call processing: the states of a run and of a tool step, why a
// run did not run, and which limit ended it.
//
// The strings are a stored format as well as an interface: the run store keeps each value in a
// text column as the very string of its JSON form (the tables' CHECK constraints list the same
// strings), and the front end branches on them. Readers accept exactly these strings ("Pending"
// is refused). Declaration order is the order a failed read lists them in; do not reorder.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace vortell::after_call {

// A run's life: pending (queued) -> running (claimed by the worker) -> done | error; or
// running -> pending | interrupted at start-up repair; or skipped without ever running.
enum class RunStatus : std::uint8_t { pending, running, done, error, interrupted, skipped };
VORTELL_JSON_ENUM(RunStatus, "pending", "running", "done", "error", "interrupted", "skipped")

// "Pending", "Running", ...: how log lines print a status.
std::string_view readable(RunStatus status);

// One tool request: running (written before the tool is called) -> succeeded | failed | refused
// | dry | unknown (the outcome was never recorded; never repeated by itself).
enum class StepStatus : std::uint8_t { running, succeeded, failed, refused, unknown, dry };
VORTELL_JSON_ENUM(StepStatus, "running", "succeeded", "failed", "refused", "unknown", "dry")

enum class SkipReason : std::uint8_t {
    disabled,         // processing is off for the agent, but an instruction is written
    no_instructions,  // on, with a blank instruction
    privacy,          // the agent keeps no personal data
    silent,           // the caller said nothing
    agent_missing,    // the call's agent could not be found when the run was to start
};
VORTELL_JSON_ENUM(SkipReason, "disabled", "no_instructions", "privacy", "silent", "agent_missing")

// The limits of one run; the values are those `limit_label` names.
enum class RunLimit : std::uint8_t { rounds, tools, time };
VORTELL_JSON_ENUM(RunLimit, "rounds", "tools", "time")

inline constexpr std::uint32_t kMaxRounds = 8;       // model replies per run
inline constexpr std::uint32_t kMaxToolCalls = 12;   // tools called per run
inline constexpr std::uint32_t kMaxRunMinutes = 5;   // the run's deadline [min]

}  // namespace vortell::after_call
