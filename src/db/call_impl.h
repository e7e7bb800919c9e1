// Private to the call store (db/call_*.cpp, db/callers.cpp, db/stats_dashboard.cpp and their
// tests): the SQL pieces every query of calls is written with, the row mapper, and the
// conditions of lists and deletions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "db/calls.h"

namespace vortell::db::calls {

// ---- Shared SQL pieces (each defined once, used as written) ---------------------------------

inline constexpr std::string_view CALL_COLUMNS =
    "id, agent_id, agent_name, source, direction, from_number, to_number, status, mode, engine, "
    "started_at, ended_at, duration_ms, cost_usd, recording_path, summary, extracted, error, "
    "latency, webhook_status, trunk, end_reason, forwarded_from, clock, outcome, outcome_reason";

// Real calls come from a carrier; test calls from the in-app voice and chat tests.
inline constexpr std::string_view REAL_CALLS = "source IN ('twilio', 'sip')";
inline constexpr std::string_view TEST_CALLS = "source IN ('test_voice', 'test_chat')";

// True for a call (alias c) whose latest after-call run ended in error or was interrupted, or
// has a failed or unknown step that no later step of the same tool on the same server undid.
extern const std::string_view AFTER_CALL_FAILED;

// The caller group of a call (alias c): its caller key, or "#" and its id when it has none.
// Distinct values count people.
// A caller key stored as anything but text reads as none (as the row readers read it), so the
// group is always text.
inline constexpr std::string_view GROUP_KEY =
    "COALESCE(CASE WHEN typeof(c.caller_key) = 'text' THEN c.caller_key END, '#' || c.id)";
// True for a call (alias c) that has no caller key as every read takes it: none, or one stored
// as anything but text. Such a call is a caller of its own.
inline constexpr std::string_view NO_CALLER_KEY = "typeof(c.caller_key) <> 'text'";

// A call's start (alias c) for aggregates: absent when it is not stored as an integer, as the row
// readers read it (a text sorts after every number and then became the latest start).
inline constexpr std::string_view STARTED_AT =
    "CASE WHEN typeof(c.started_at) = 'integer' THEN c.started_at END";

// An achieved call: outcome "achieved", or no outcome and status "resolved".
inline constexpr std::string_view ACHIEVED_CALL =
    "(outcome = 'achieved' OR (outcome IS NULL AND status = 'resolved'))";

// Building blocks of every whole-call read.
std::vector<std::string> prefixed_cols(std::string_view columns);
const std::string& select_cols();
// The same for the lists: the summary only as far as `list_item` keeps it.
const std::string& list_cols();
Result<models::Call> from_row(const Row& row);
template <class T>
Result<std::optional<T>> opt_json(const std::optional<std::string>& text);

// ---- Conditions --------------------------------------------------------------------------------

// One SQL parameter of a condition.
using Param = std::variant<std::string, std::int64_t>;

// An SQL condition over `calls c`: empty, or beginning with "WHERE "; its parameters are ?1, ?2,
// ... in list order.
struct Where {
    std::string sql;
    std::vector<Param> params;
};

Where build_where(const models::CallFilter& filter);
// "{sql} AND {cond}", or "WHERE {cond}" when `sql` is empty.
std::string and_clause(std::string_view sql, std::string_view condition);
Result<Where> ids_where(const std::vector<std::string>& ids);
Result<Where> selection_where(const models::CallSelection& selection);

// Prepares `sql` and binds `params` as ?1, ?2, ...
Result<Stmt> prepare_bound(Conn& conn, std::string_view sql, const std::vector<Param>& params);

// The matching calls that are not live now, by rising row (calls.h `ChosenCalls`), and the live
// ones counted; with `rows`, each chosen call's id and recording path added to it too.
Result<ChosenCalls> choose_for_deletion(
    Conn& conn, const Where& where,
    std::vector<std::pair<std::string, std::optional<std::string>>>* rows = nullptr);

// Every matching call that is not live removed in steps (calls.h `DeletionInSteps`), with its
// turns and after-call rows, and the caller-memory notes of other calls that quoted it scrubbed:
// the calls chosen once (`choose_for_deletion`), then deleted a batch per `Db::step_making_room`
// (`delete_chosen_in_steps`), each batch as large as the disk's room allows.
DeletionInSteps delete_where_in_steps(Db& db, const Where& where, const OnStep& on_step = {});

// Runs only inside a deletion's step, with `temp.del_calls` filled.
Result<void> scrub_memory_notes(Conn& conn);

struct GroupRow {
    std::string id;
    std::optional<std::string> caller_key;
    std::uint64_t n = 0;
    std::int64_t duration_ms = 0;
    bool has_recording = false;
    bool forwarded = false;
    bool live = false;
};

template <class T>
Result<std::optional<T>> opt_json(const std::optional<std::string>& text) {
    if (!text) return std::optional<T>{};
    auto r = json::from_text<T>(*text);
    if (!r) return fail(conversion_error(0, r.error().message));
    return std::optional<T>(std::move(*r));
}

}  // namespace vortell::db::calls
