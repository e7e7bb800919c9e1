// The CSV export of calls: the file the history screen saves, with its header and cell labels in
// the UI language.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timezone.h"
#include "db/calls.h"

namespace vortell::db::calls {

// The offset from UTC, in minutes, in which a call that started at the given instant is dated.
using OffsetAt = std::function<std::int32_t(std::int64_t started_at_ms)>;

// Writes the export: UTF-8 byte-order mark, the header in the UI language, one record per call,
// each ended by a line feed. The start of each call is written in the offset `offset_at` gives
// for it. A cell a spreadsheet would read as a formula is prefixed with an apostrophe.
// Failures (code io) carry the system's error text: "File access error: {}" when the mark or the
// final flush fails, "Couldn't write the CSV file: {}" when a record fails. What was written
// stays written.
Result<void> write_csv(std::ostream& out, const std::vector<CallWithTotal>& rows, const OffsetAt& offset_at);
// The cell as written (formula neutralising only; quoting is the writer's).
std::string csv_safe_cell(std::string_view text);

std::string source_label(models::CallSource source);
std::string status_label(models::CallStatus status);
std::string outcome_label(const std::optional<models::CallOutcome>& outcome);
std::string mode_label(models::EngineMode mode);

}  // namespace vortell::db::calls
