// The plain-text report of one after-call run, for the clipboard ("after_call_copy_text").
//
// Built from the `AfterCallRunDetail` the front end already holds (masked when it was masked),
// in the UI language, one element per line joined with "\n" (no line break after the last);
// a multi-line block counts as one element and keeps its own line breaks. Times are written with
// `util::format_local_datetime` at the offset the front end gives. Nothing is clipped here (texts
// were clipped when recorded); nothing is read from the database. Cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "after_call/history_types.h"

namespace vortell::after_call::history {

std::string copy_text(const AfterCallRunDetail& detail, std::int32_t tz_offset_min);

// Every line of `text` (split at "\n", a "\r" ending a line dropped, a final line break adding
// no empty line) with `prefix` in front, joined with "\n"; empty for an empty text.
std::string indent(std::string_view text, std::string_view prefix);

// Appends the lines of one step: its time, name and state, its arguments (pretty JSON with keys
// sorted when they are JSON, else as they are) and its result.
void push_step(std::vector<std::string>& lines, const AfterCallStep& step, std::int32_t tz_offset_min);

}  // namespace vortell::after_call::history
