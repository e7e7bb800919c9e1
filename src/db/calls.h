// The call store: one row per call in `calls`, one row per transcript line in `call_turns`.
//
// Every function takes the open connection and runs inside the caller's `Db::with` (reads and
// single writes) or `Db::tx` (every deletion, which is several statements that stand or fall
// together); none takes the lock or opens a transaction of its own.
//
// Whole calls are always read through `select_cols()` over "FROM calls c" and mapped by
// `from_row`: the 26 stored columns of `CALL_COLUMNS` in that order, then `AFTER_CALL_FAILED` as
// a 27th. Enumerations and JSON columns are read strictly (an unknown text fails the row, code
// db); only `outcome` is lenient (an unknown text reads as no outcome).
//
// `caller_key` is never written here: the triggers of `calls` fill it on every insert and on
// every change of `from_number`, `to_number` or `source`.
//
// Lists of ids, keys or buckets always travel as one parameter holding a JSON array text, read
// in SQL with `json_each`; nothing from outside is spliced into SQL text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timezone.h"
#include "db/sqlite.h"
#include "models/call.h"
#include "models/call_detail.h"
#include "models/call_query.h"
#include "models/caller.h"
#include "models/page.h"
#include "models/settings.h"
#include "models/stats.h"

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
inline constexpr std::string_view GROUP_KEY = "COALESCE(c.caller_key, '#' || c.id)";

// An achieved call: outcome "achieved", or no outcome and status "resolved".
inline constexpr std::string_view ACHIEVED_CALL =
    "(outcome = 'achieved' OR (outcome IS NULL AND status = 'resolved'))";

// The tool name of the caller-memory note a session stores in its transcript; its `tool_result`
// is the JSON array of the earlier call ids the note drew on.
inline constexpr std::string_view MEMORY_NOTE_TOOL = "memorie_apelant";

// ---- Rows and turns ------------------------------------------------------------------------

struct NewCall {
    std::optional<std::string> id;  // absent: the store makes a short id
    std::optional<std::string> agent_id;
    std::string agent_name;
    models::CallSource source = models::CallSource::sip;
    models::CallDirection direction = models::CallDirection::inbound;
    std::optional<std::string> from_number;
    std::optional<std::string> to_number;
    std::optional<models::EngineSnapshot> engine;  // decides `mode`; absent leaves both NULL
    std::int64_t started_at = 0;                   // [ms since the epoch]
    std::optional<std::string> trunk;
    std::optional<std::string> forwarded_from;
};

struct CallFinish {
    models::CallStatus status = models::CallStatus::resolved;
    std::int64_t ended_at = 0;  // [ms since the epoch]
    std::optional<double> cost_usd;                // replaced, even by absent
    std::optional<std::string> error;              // replaced, even by absent
    std::optional<models::CallLatency> latency;    // replaced, even by absent
    std::optional<std::string> recording_path;     // absent keeps the stored one
    std::optional<models::CallEndReason> end_reason;  // absent keeps the stored one
};

// The engine mode of a stage choice: all local "local", none local "cloud", else "hybrid".
models::EngineMode mode_of(const models::EngineSnapshot& engine);

// Creates the live row. A given id that clashes fails with `conflict`; a made id is retried
// with a fresh one (up to 5 attempts in all) only while the insert clashes on the primary key.
Result<models::Call> insert(Conn& conn, const NewCall& call);
// Not found: "The call doesn't exist." (code not_found).
Result<models::Call> get(Conn& conn, std::string_view id);
// Records the end; `duration_ms` is the end minus the stored start, never below 0.
Result<models::Call> finish(Conn& conn, std::string_view id, const CallFinish& end);
// The setters change nothing and succeed for an id that names no call.
Result<void> set_clock(Conn& conn, std::string_view id, const models::CallClock& clock);
Result<void> set_summary(Conn& conn, std::string_view id, const std::optional<std::string>& summary,
                         const std::vector<models::ExtractedField>& extracted);
Result<void> set_webhook_status(Conn& conn, std::string_view id,
                                const models::WebhookDelivery& delivery);
// The verdict of the call ("achieved", "partial", "not_achieved", "no_conversation") and its
// reason (none: NULL).
Result<void> set_outcome(Conn& conn, std::string_view id, models::CallOutcome outcome,
                         const std::optional<std::string>& reason);
// Closes every call a previous run left live as an error (end reason app_stopped unless one is
// stored); gives how many rows changed. Run once at start-up, before any call can start.
Result<std::uint64_t> close_stale_live(Conn& conn);
// Stores the call's next turn (index = highest stored + 1, from 0; gaps are not reused). A call
// that does not exist is refused by the foreign key (code db).
Result<models::CallTurn> append_turn(Conn& conn, std::string_view call_id, models::TurnRole role,
                                     std::string_view text, std::int64_t at_ms,
                                     const models::TurnMeta& meta);
// Ordered by at_ms, then idx.
Result<std::vector<models::CallTurn>> turns(Conn& conn, std::string_view call_id);

// What the call detail needs of after-call processing, which lives above this area.
struct DetailHooks {
    // Whether an after-call run could be started by hand for the call now.
    std::function<bool(Conn&, const models::Call&)> runnable;
    // The call's after-call view, written; absent when the call has no run.
    std::function<Result<std::optional<json::Ordered>>(Conn&, std::string_view)> view;
};
using Detail = models::CallDetail<json::Ordered>;
Result<Detail> detail(Conn& conn, std::string_view id, const DetailHooks& hooks = {});

// The calls among `ids` that exist, by id.
Result<std::unordered_map<std::string, models::Call>> calls_by_ids(
    Conn& conn, const std::vector<std::string>& ids);

// Building blocks of every whole-call read.
std::vector<std::string> prefixed_cols(std::string_view columns);
const std::string& select_cols();
Result<models::Call> from_row(const Row& row);
template <class T>
Result<std::optional<T>> opt_json(const std::optional<std::string>& text);

// ---- Conditions, list and CSV ----------------------------------------------------------------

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

// One page, newest first (ties by id). Page 1.., size 1..200 (absent 25).
Result<models::Page<models::Call>> list(Conn& conn, const models::CallFilter& filter);

struct CallWithTotal {
    models::Call call;
    std::optional<std::uint64_t> caller_total;  // all stored calls of its caller; absent keyless
};
// Every matching call, newest first, with its caller's total over all calls.
Result<std::vector<CallWithTotal>> list_all_with_caller_totals(Conn& conn,
                                                               const models::CallFilter& filter);

// Writes the export: UTF-8 byte-order mark, the header in the UI language, one record per call,
// each ended by a line feed. The start time of each call is written in the zone's offset at
// that instant. A cell a spreadsheet would read as a formula is prefixed with an apostrophe.
// Write failures: code io.
Result<void> write_csv(std::ostream& out, const std::vector<CallWithTotal>& rows,
                       const timezone::Effective& zone);
// The cell as written (formula neutralising only; quoting is the writer's).
std::string csv_safe_cell(std::string_view text);

std::string source_label(models::CallSource source);
std::string status_label(models::CallStatus status);
std::string outcome_label(const std::optional<models::CallOutcome>& outcome);
std::string mode_label(models::EngineMode mode);

// ---- Deletion and purges ---------------------------------------------------------------------

struct Deleted {
    std::vector<std::string> ids;         // in the order the rows were chosen
    std::vector<std::string> recordings;  // the non-null stored recording paths, same order
    std::uint64_t live_skipped = 0;

    void merge(Deleted other);
    bool empty() const { return ids.empty(); }
};

struct PreviewRows {
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;  // id, recording path
    std::uint64_t calls = 0;
    std::uint64_t tests = 0;
    std::uint64_t people = 0;
    std::uint64_t live_skipped = 0;
};

struct PurgeAll {};
struct PurgeAgent {
    std::string agent_id;
};
struct PurgeAllExcept {
    std::vector<std::string> agent_ids;
};
using PurgeScope = std::variant<PurgeAll, PurgeAgent, PurgeAllExcept>;

// REQUIRES: inside `Db::tx`. Removes every matching call that is not live, with its turns and
// after-call rows, and scrubs the caller-memory notes of other calls that quoted it.
Result<Deleted> delete_where(Conn& conn, const Where& where);
Result<Deleted> delete_ids(Conn& conn, const std::vector<std::string>& ids);
Result<Deleted> delete_selection(Conn& conn, const models::CallSelection& selection);
// Only the test calls among the ids.
Result<Deleted> delete_tests(Conn& conn, const std::vector<std::string>& ids);
// Calls started strictly before `cutoff_ms`.
Result<Deleted> purge_older_than(Conn& conn, std::int64_t cutoff_ms, const PurgeScope& scope);
Result<Deleted> purge_tests(Conn& conn, models::TestRetention retention, std::int64_t since_ms,
                            std::int64_t now_ms);
// What `delete_selection` would remove now; writes nothing.
Result<PreviewRows> delete_preview(Conn& conn, const models::CallSelection& selection);
// Runs only inside `delete_where`, with `temp.del_calls` filled.
Result<void> scrub_memory_notes(Conn& conn);

// The visible label of a caller-memory note drawing on `n` earlier calls, in the UI language.
std::string memory_note_label(std::uint64_t n);

// Whether a text is a call id of the short-id form (8 characters of [0-9A-Za-z]).
bool is_call_id(std::string_view id);

struct RemovedFiles {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
// After the deleting transaction committed: removes the recording files of the deleted calls.
// Candidates are the stored paths (relative ones taken inside the folder), then "<id>.wav" for
// each deleted id of the call-id form. Only a regular file whose canonical path lies inside the
// canonical recordings folder is removed; anything else is left with a warning in the log.
// `progress(done, total)` follows every 50th candidate and the last. Never fails.
RemovedFiles remove_recordings(const std::filesystem::path& recordings_dir, const Deleted& deleted,
                               const std::function<void(std::uint64_t, std::uint64_t)>& progress =
                                   {});

// ---- Callers ---------------------------------------------------------------------------------

// The first extracted field whose normalised key (or label) names the caller, trimmed and cut
// to 80 characters.
std::optional<std::string> name_of(const std::vector<models::ExtractedField>& fields);
// The name of each caller key from its newest call that carries one; keys without are absent.
Result<std::unordered_map<std::string, std::string>> names_for_keys(
    Conn& conn, const std::vector<std::string>& keys);
// In no guaranteed order; ids that name no call are missing.
Result<std::vector<models::CallerInfo>> caller_info(Conn& conn, const std::vector<std::string>& ids);
Result<models::CallerHistory> caller_history(Conn& conn, std::string_view call_id,
                                             const std::optional<models::CallFilter>& filter,
                                             std::optional<std::uint32_t> page,
                                             std::optional<std::uint32_t> page_size);

struct GroupRow {
    std::string id;
    std::optional<std::string> caller_key;
    std::uint64_t n = 0;
    std::int64_t duration_ms = 0;
    bool has_recording = false;
    bool forwarded = false;
    bool live = false;
};
Result<models::CallerGroupPage> groups(Conn& conn, const models::CallFilter& filter, bool by_calls);

// ---- Dashboard -------------------------------------------------------------------------------

// "Today" and "this month" are the instants the caller gives; the 30-day window follows the
// system clock. Real calls only.
Result<models::DashboardStats> dashboard_stats(Conn& conn, std::int64_t day_start_ms,
                                               std::int64_t month_start_ms);

// ---- Template definitions --------------------------------------------------------------------

template <class T>
Result<std::optional<T>> opt_json(const std::optional<std::string>& text) {
    if (!text) return std::optional<T>{};
    auto r = json::from_text<T>(*text);
    if (!r) return fail(conversion_error(0, r.error().message));
    return std::optional<T>(std::move(*r));
}

}  // namespace vortell::db::calls
