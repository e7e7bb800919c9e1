// The columns that keep the system's own texts as stored phrases (core/phrase.h), and the pass that
// brings what they hold to the form and the length this version writes (`i18n::bounded_stored`):
// a damaged form becomes the readable text it holds, a nested one what is inside, and no sentence
// is longer than `i18n::kMaxStoredChars`.
//
// Two kinds of writer put texts there that this version did not make: a backup file (from any
// version, edited or damaged), and a previous version's import of one. Migration 25 runs the pass
// over this database once (`bound_all`); the backup import runs it over each row a file brings
// before anything reads the row (transfer/load.h), through `bounded`.
//
// A text is in a column as a whole (`text`), or inside a column that holds JSON: a member of its
// object (`member`), each string of its array (`list`), or a member of each object of the array
// held by a member (`list_member`). A JSON value that does not parse is left as it is: its reader
// already refuses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::db::stored_texts {

enum class Shape { text, member, list, list_member };

struct Place {
    std::string_view table;
    std::string_view column;
    Shape shape = Shape::text;
    std::string_view member;  // member, list_member: the member (that holds the array)
    std::string_view inner;   // list_member: the member of each object of the array
    // Call turns: only the rows of this `role` hold the system's texts (the tool's lines, among
    // them its notes); a caller's or an agent's words are never read as a stored phrase.
    std::string_view only_role;  // empty: every row
};

inline constexpr Place PLACES[] = {
    {"calls", "error"},
    {"calls", "outcome_reason"},
    {"calls", "end_reason", Shape::member, "detail"},
    {"calls", "webhook_status", Shape::member, "error"},
    {"calls", "latency", Shape::list_member, "switches", "cause"},
    {"call_turns", "text", Shape::text, "", "", "tool"},
    {"after_call_runs", "answer"},
    {"after_call_runs", "error"},
    {"after_call_runs", "warnings", Shape::list},
    {"after_call_rounds", "error"},
    {"after_call_steps", "result"},
    {"documents", "error"},
};

// The value of the column as this version keeps it, or none when it already is so.
std::optional<std::string> bounded(const Place& place, std::string_view value);

// Runs the pass over every place of the database; the caller holds the lock (or owns the
// connection) and is inside a transaction. Reads only the rows that may need it: those with a
// record separator in the column, or longer than a sentence may be.
Result<void> bound_all(Conn& conn);

}  // namespace vortell::db::stored_texts
