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
// Some places keep stored phrases only from a later schema on (`since`): before it they held
// others' words as written (a caller's line, a tool server's answer, the model's summary), which
// may begin with the record separator that marks a stored form. What such a place holds from an
// older schema is first made the words this version keeps (`i18n::kept_as_written`, which drops
// only that invisible mark), by migration 26 here (`keep_words`) and by the import for a file of
// an older schema (`as_words`), so that no one's words ever read as a stored phrase.
//
// A text is in a column as a whole (`text`), or inside a column that holds JSON: a member of its
// object (`member`), each string of its array (`list`), a member of each object of the array
// held by a member (`list_member`), or a member of each object of its array (`each_member`). A
// JSON value that does not parse is left as it is: its reader already refuses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/phrase.h"
#include "db/sqlite.h"

namespace vortell::db::stored_texts {

enum class Shape { text, member, list, list_member, each_member };

struct Place {
    std::string_view table;
    std::string_view column;
    Shape shape = Shape::text;
    std::string_view member;  // member, list_member, each_member: the member (that holds the array)
    std::string_view inner;   // list_member: the member of each object of the array
    // Call turns: the rows of this `role` alone, each role a place of its own (a tool's line may
    // be the system's own sentence, a caller's or an agent's line is their words, masked or not).
    std::string_view only_role;  // empty: every row
    // The schema from which the place keeps stored phrases; before it, others' words (0: in every
    // schema a backup can come in).
    std::uint32_t since = 0;
    // The longest sentence the place keeps [characters]; 0: anyone's words, as long as they were
    // said or typed (a chat test's message has no bound), never cut.
    std::size_t max_chars = i18n::kMaxStoredChars;
};

inline constexpr Place PLACES[] = {
    {"calls", "error"},
    {"calls", "outcome_reason"},
    {"calls", "end_reason", Shape::member, "detail"},
    {"calls", "webhook_status", Shape::member, "error"},
    {"calls", "latency", Shape::list_member, "switches", "cause"},
    {"call_turns", "text", Shape::text, "", "", "tool"},
    // The words of the caller and the agent, with the masks of each UI language where some were
    // masked; a tool's result beside its line; the model's summary, verdict and fields, masked.
    {"call_turns", "text", Shape::text, "", "", "caller", 26, 0},
    {"call_turns", "text", Shape::text, "", "", "agent", 26, 0},
    {"call_turns", "meta", Shape::member, "tool_result", "", "tool", 26},
    {"calls", "summary", Shape::text, "", "", "", 26},
    {"calls", "extracted", Shape::each_member, "value", "", "", 26},
    {"after_call_runs", "answer"},
    {"after_call_runs", "error"},
    {"after_call_runs", "warnings", Shape::list},
    {"after_call_rounds", "error"},
    {"after_call_steps", "result"},
    {"documents", "error"},
};

// The value of the column as this version keeps it, or none when it already is so.
std::optional<std::string> bounded(const Place& place, std::string_view value);
// The value of a place that held others' words (a schema below its `since`) as the words this
// version keeps, or none when it already is so.
std::optional<std::string> as_words(const Place& place, std::string_view value);

// Runs the pass over every place of the database that keeps stored phrases at schema 25 (migration
// 25); the caller holds the lock (or owns the connection) and is inside a transaction. Reads only
// the rows that may need it: those with a record separator in the column, or longer than a
// sentence may be.
Result<void> bound_all(Conn& conn);
// Migration 28: the pass of every place, as the import runs it over a file's rows (`bounded`):
// the places of schema 26 too. Same contract as `bound_all`.
Result<void> bound_every(Conn& conn);
// Migration 26: the words that the places of schema 26 held, kept as this version keeps words.
// Reads only the rows with a record separator in the column. Same contract as `bound_all`.
Result<void> keep_words(Conn& conn);

}  // namespace vortell::db::stored_texts
