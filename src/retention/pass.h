// The retention pass: the calls older than their agent's or the application's retention period,
// and the test calls the test-call setting no longer wants, are deleted with everything that
// belonged to them (`after_delete`).
//
// Ages are counted from a call's start, in whole blocks of 86,400,000 ms: with 30 days, a call
// goes once it started more than 30 × 86,400,000 ms ago. Live calls are never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "models/settings.h"
#include "retention/cleanup.h"

namespace vortell::retention {

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kHourMs = 3'600'000;

// The keyed setting from which the test-call rule counts ("retention.tests_since", ms).
inline constexpr std::string_view kTestsSinceKey = "retention.tests_since";

// The moment the test-call rule counts from; stored as `now_ms` when missing.
Result<std::int64_t> tests_since(db::Db& db, std::int64_t now_ms);
// Restarts that count at `now_ms` (the test-call setting changed).
Result<void> restart_tests_since(db::Db& db, std::int64_t now_ms);

// What a pass did: the calls it deleted, and, when it stopped part-way, why (the calls deleted
// before are deleted all the same, with everything that belonged to them).
struct PassMade {
    std::uint64_t deleted = 0;
    std::optional<AppError> error;
};

// One pass at `now_ms`, in this order: each agent with a period of its own (0 keeps its calls);
// the application's `retention_days` (0 keeps calls) for the calls of every other agent and of
// none; the test calls under `test_retention`. Each rule is a deletion in steps. A failing rule
// ends the pass with its error, after the calls the earlier rules and steps deleted were cleaned
// up (and the log says how many of those chosen were deleted).
PassMade run(db::Db& db, const models::Settings& settings, const Folders& folders, std::int64_t now_ms);

// When `test_retention` is "discard": deletes the test calls among `ids` (in steps) and
// cleans up after them. Otherwise, or for no ids, deletes nothing. Gives the number deleted.
Result<std::uint64_t> discard_tests(db::Db& db, const models::Settings& settings, const Folders& folders,
                                    const std::vector<std::string>& ids);

}  // namespace vortell::retention
