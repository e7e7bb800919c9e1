// The call store: one row per call in `calls`, one row per transcript line in `call_turns`.
//
// Every function takes the open connection and runs inside the caller's `Db::with` (reads and
// single writes) or `Db::tx` (a deletion, which is several statements that stand or fall
// together); none takes the lock or opens a transaction of its own, but the deletions in steps,
// which take the handle and make each step a transaction of its own.
//
// Whole calls are always read through `select_cols()` over "FROM calls c" and mapped by
// `from_row`: the 26 stored columns of `CALL_COLUMNS` in that order, then `AFTER_CALL_FAILED` as
// a 27th. Every value reads as far as it can (db/cells.h): damage is logged once and reads as
// absent, so one damaged call never hides the others from a list, the CSV or the dashboard, and
// can be opened and deleted; a status that names none reads as an error (never live).
//
// Free texts are kept to the bounds of db/text_bounds.h by the setters below; the lists
// (`list`, `caller_history`, `groups`) carry a preview of each call (`list_item`).
//
// `caller_key` is never written here: the triggers of `calls` fill it on every insert and on
// every change of `from_number`, `to_number` or `source`.
//
// Lists of ids, keys or buckets always travel as one parameter holding a JSON array text, read
// in SQL with `json_each`; nothing from outside is spliced into SQL text.
//
// The SQL pieces and row mappers the store's files share are in call_impl.h (private); the CSV
// export and its labels in call_csv.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/phrase.h"
#include "db/sqlite.h"
#include "models/call.h"
#include "models/call_detail.h"
#include "models/call_query.h"
#include "models/caller.h"
#include "models/page.h"
#include "models/settings.h"
#include "models/stats.h"

namespace vortell::db {
class Db;
}

namespace vortell::db::calls {

// The tool name of the caller-memory note a session stores in its transcript; its `tool_result`
// is the JSON array of the earlier call ids the note drew on.
inline constexpr std::string_view MEMORY_NOTE_TOOL = "memorie_apelant";
// The visible text of such a note drawing on `n` earlier calls ("Context din 1 apel anterior al
// clientului", "Context din {} apeluri anterioare ale clientului"); kept in the turn as a stored
// phrase, so the transcript reads in the UI language of each read.
i18n::Phrase memory_note_label(std::uint64_t n);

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
    // Replaced, even by absent. As the store keeps it: a stored phrase (core/phrase.h) of the
    // system's own texts, or a text as it stands; every read gives it in the UI language of now.
    std::optional<std::string> error;
    std::optional<models::CallLatency> latency;    // replaced, even by absent
    std::optional<std::string> recording_path;     // absent keeps the stored one
    // Absent keeps the stored one. A detail made from a phrase is kept in every UI language.
    std::optional<models::CallEndReason> end_reason;
};

// The engine mode of a stage choice: all local "local", none local "cloud", else "hybrid".
models::EngineMode mode_of(const models::EngineSnapshot& engine);

// Creates the live row. A given id that clashes fails with `conflict`; a made id is retried
// with a fresh one (up to 5 attempts in all) only while the insert clashes on the primary key.
// The numbers, the trunk and the agent's name are cut to their bounds (db/text_bounds.h).
Result<models::Call> insert(Conn& conn, const NewCall& call);
// Not found: "The call doesn't exist." (code not_found).
Result<models::Call> get(Conn& conn, std::string_view id);
// Records the end; `duration_ms` is the end minus the stored start, never below 0.
Result<models::Call> finish(Conn& conn, std::string_view id, const CallFinish& end);
// The setters change nothing and succeed for an id that names no call.
Result<void> set_clock(Conn& conn, std::string_view id, const models::CallClock& clock);
// The summary and each field's value as the store keeps them: the stored form of a phrase
// (core/phrase.h), which the model's words masked language by language are; every read gives them
// in the UI language of now. Each is kept to its bound, sentence by sentence (db/text_bounds.h).
Result<void> set_summary(Conn& conn, std::string_view id, const std::optional<std::string>& summary,
                         const std::vector<models::ExtractedField>& extracted);
Result<void> set_webhook_status(Conn& conn, std::string_view id,
                                const models::WebhookDelivery& delivery);
// The verdict of the call ("achieved", "partial", "not_achieved", "no_conversation") and its
// reason (none: NULL): the model's words, masked or not, which every read gives in the UI language
// of now (the column is read as a stored text), kept to their bound.
Result<void> set_outcome(Conn& conn, std::string_view id, models::CallOutcome outcome,
                         const std::optional<i18n::Phrase>& reason);
// The file of the call's recording (none: no recording); written when the recording opens, so a
// call the process did not live to finish still names it.
Result<void> set_recording(Conn& conn, std::string_view id, const std::optional<std::string>& path);
// The calls a previous run left live: id and start [ms since the epoch; absent when the stored
// start is not a number].
struct StaleCall {
    std::string id;
    std::optional<std::int64_t> started_at;
};
Result<std::vector<StaleCall>> stale_live(Conn& conn);
// The end of a call a previous run left live, as far as it can be told (from its recording):
// `ended_at`, the duration from the stored start, and the recording (none: NULL). The row stays
// live for `close_stale_live`, which keeps these.
Result<void> set_stale_end(Conn& conn, std::string_view id, std::int64_t ended_at,
                           const std::optional<std::string>& recording_path);
// Closes every call a previous run left live as an error (end reason app_stopped unless one is
// stored; an end set by `set_stale_end` is kept, else the call ends where it started); gives how
// many rows changed. Run once at start-up, before any call can start.
Result<std::uint64_t> close_stale_live(Conn& conn);
// The same for the one call `id`, when it is still live: whether it was. `error` (as the store
// keeps it) instead of the note that the application was closed during the call, unless the row
// has one.
Result<bool> close_stale(Conn& conn, std::string_view id, const std::optional<std::string>& error = std::nullopt);
// The error `close_stale` gives a call: "The app was closed during the call."
i18n::Phrase app_closed();
// Stores the call's next turn (index = highest stored + 1, from 0; gaps are not reused); the words
// of anyone but a tool are kept to the turn's bound (db/text_bounds.h), sentence by sentence. A
// call that does not exist is refused by the foreign key (code db). `text` and the meta's
// `tool_result` as the store keeps them: the stored form of a phrase (core/phrase.h), which is a
// note or a tool's answer of the system's own, or someone's words (masked or not) that never
// begin with the mark of one. The turn returned, like every turn read, holds them in the UI
// language of now.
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

// The calls among `ids` that exist, by id; with `for_list`, as far as `list_item` needs them
// (the summary only as long as its preview).
Result<std::unordered_map<std::string, models::Call>> calls_by_ids(
    Conn& conn, const std::vector<std::string>& ids, bool for_list = false);

// ---- Lists ---------------------------------------------------------------------------------

// A call as the lists carry it: what the list pages show, whole, and of the longer texts only a
// preview, so that a page's size never follows what the calls hold. The summary, the verdict
// reason, the error, and the end and delivery details are cut to `kListTextChars` characters
// followed by "…"; of the extracted fields (which no list shows) and of the provider switches
// the first `kListFields`, each of their texts cut to `kListShortChars` (a switch's cause is
// never longer). The engine and the latencies stay (the agent editor averages them).
inline constexpr std::size_t kListTextChars = 600;
inline constexpr std::size_t kListShortChars = 120;
inline constexpr std::size_t kListFields = 10;
models::Call list_item(models::Call call);

// One page, newest first (ties by id). Page 1.., size 1..200 (absent 25); each item a
// `list_item`.
Result<models::Page<models::Call>> list(Conn& conn, const models::CallFilter& filter);

struct CallWithTotal {
    models::Call call;
    std::optional<std::uint64_t> caller_total;  // all stored calls of its caller; absent keyless
};
// Every matching call, newest first, with its caller's total over all calls.
Result<std::vector<CallWithTotal>> list_all_with_caller_totals(Conn& conn,
                                                               const models::CallFilter& filter);

// ---- Deletion and purges ---------------------------------------------------------------------

struct Deleted {
    std::vector<std::string> ids;         // in the order the rows were chosen
    std::vector<std::string> recordings;  // the non-null stored recording paths, same order
    std::uint64_t live_skipped = 0;

    void merge(Deleted other);
    bool empty() const { return ids.empty(); }
};

// A call a deletion chose: what finds it again, whatever was stored or deleted since (its row,
// and its id as stored: its storage class and its bytes, so that an id another program wrote as a
// BLOB or as bytes that are not UTF-8 is found as well). About 48 bytes for a short id.
struct ChosenCall {
    std::int64_t row = 0;
    StorageClass id_class = StorageClass::text;  // typeof(id)
    std::string id_bytes;                        // the bytes hex(id) reads
};
// The calls a deletion takes, chosen once (by `delete_preview`, or at the deletion's start): the
// matching calls that were not live then, by rising row. A deletion of them takes only those still
// stored under their row and their id, and not live: a call stored, imported, ended or changed to
// match after the choice is never taken.
struct ChosenCalls {
    std::vector<ChosenCall> calls;
    std::uint64_t live = 0;   // live calls that matched when chosen: kept, and counted as kept
    std::uint64_t files = 0;  // the recording paths deleting them handles (`StepMade::files`)
};

// What deleting a selection would take, from one read: the chosen calls themselves (which a
// deletion can take later, `delete_chosen_in_steps`) and the figures the owner is shown of them.
struct PreviewRows {
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;  // id, recording path
    std::uint64_t calls = 0;  // chosen.calls.size()
    std::uint64_t tests = 0;
    std::uint64_t people = 0;
    std::uint64_t live_skipped = 0;  // chosen.live
    ChosenCalls chosen;
};

struct PurgeAll {};
struct PurgeAgent {
    std::string agent_id;
};
struct PurgeAllExcept {
    std::vector<std::string> agent_ids;
};
using PurgeScope = std::variant<PurgeAll, PurgeAgent, PurgeAllExcept>;

// Every deletion removes the matching calls that are not live, with their turns and after-call
// rows, and scrubs the caller-memory notes of other calls that quoted them. The recording files
// are the caller's to remove once a step committed (`OnStep`).
// How many calls have a start that reads as no moment (kept by every purge by age).
Result<std::uint64_t> count_unread_starts(Conn& conn);
// Every deletion is made in steps over the handle (a few named calls, one call list's "Delete", a
// retention pass, the calls a preview chose): the calls chosen once, then deleted a batch per step (`Db::step_making_room`),
// each batch as large as the disk's room allows (each step's log at most a quarter of the disk's
// room, and 4 MiB) and its log copied back into the file before the next, so that a nearly full
// disk has the room for it, and the calls' records go on between two steps. A step is made on a
// disk that reads full too, with the reserve's room where it needs it: a deletion is how the owner
// makes room. A step that has no room is given back and tried again smaller, down to a single
// call. Each step finds its calls by their ids as well as their rows, so a call stored or deleted
// meanwhile is never taken for a chosen one; and each stands alone: what the steps before the one
// that stopped made stays made, and is in `deleted`.
struct DeletionInSteps {
    Deleted deleted;
    std::uint64_t chosen = 0;       // the calls chosen (not live)
    bool no_room = false;           // the room ran out: a step had none even for one call with the
                                    // reserve spent, or the disk read full; the rest stays
    std::optional<AppError> error;  // what ended the steps (with `no_room`, the full disk's error or
                                    // none): the rest stays
    bool whole() const { return !no_room && !error; }
};
// Told after each step has committed, outside the lock: the calls that step deleted, and what the
// whole deletion chose: `chosen` calls, and `files` recording paths (each non-empty stored path
// and each call id's default "<id>.wav", the candidates `retention::remove_recordings` takes).
struct StepMade {
    const Deleted& deleted;
    std::uint64_t chosen = 0;
    std::uint64_t files = 0;
};
using OnStep = std::function<void(const StepMade&)>;
// The calls chosen before (`PreviewRows::chosen`) that are still stored under their row and their
// id and are not live; `deleted.live_skipped` is the live count of the choice.
DeletionInSteps delete_chosen_in_steps(Db& db, const ChosenCalls& chosen, const OnStep& on_step = {});
DeletionInSteps delete_ids_in_steps(Db& db, const std::vector<std::string>& ids, const OnStep& on_step = {});
// Only the test calls among the ids.
DeletionInSteps delete_tests_in_steps(Db& db, const std::vector<std::string>& ids, const OnStep& on_step = {});
DeletionInSteps delete_selection_in_steps(Db& db, const models::CallSelection& selection, const OnStep& on_step = {});
// Calls started strictly before `cutoff_ms`. The purges by age take no call whose start is not an
// integer (a damaged start reads as no moment, db/cells.h): such a call is kept, whatever its age.
DeletionInSteps purge_older_than_in_steps(Db& db, std::int64_t cutoff_ms, const PurgeScope& scope,
                                          const OnStep& on_step = {});
DeletionInSteps purge_tests_in_steps(Db& db, models::TestRetention retention, std::int64_t since_ms,
                                     std::int64_t now_ms, const OnStep& on_step = {});

// What `delete_selection_in_steps` would remove now, and the calls it would choose; writes
// nothing. Its statements are one consistent read only inside a transaction (`Db::tx`): under
// `Db::with` alone another program may write between two of them.
Result<PreviewRows> delete_preview(Conn& conn, const models::CallSelection& selection);
// Whether a text is a call id of the short-id form (8 characters of [0-9A-Za-z]).
bool is_call_id(std::string_view id);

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

Result<models::CallerGroupPage> groups(Conn& conn, const models::CallFilter& filter, bool by_calls);

// ---- Dashboard -------------------------------------------------------------------------------

// "Today" and "this month" are the instants the caller gives; the 30-day window follows the
// system clock. Real calls only.
Result<models::DashboardStats> dashboard_stats(Conn& conn, std::int64_t day_start_ms,
                                               std::int64_t month_start_ms);

}  // namespace vortell::db::calls
