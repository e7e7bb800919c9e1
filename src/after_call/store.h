// The run store: the durable queue and journal of after-call runs, over three tables of the
// database.
//
//   after_call_runs    one row per (call_id, run): the run's state, the agent it runs with (a
//                      JSON copy taken at the end of the call), what the model was given, its
//                      answer, error, limit, tokens and cost
//   after_call_steps   one row per (call_id, run, idx): a tool the model asked for, written
//                      *before* the tool is called and closed after it returns
//   after_call_rounds  one row per (call_id, run, idx): a reply of the model
//
// The journal is the queue: a run in "pending" is work for the worker, "running" is being
// executed, the other four states are final. Because a step is written before its tool runs,
// the start-up repair (`recover`) can tell a run that may already have acted (it is marked
// "interrupted" and never repeated by itself) from one that can simply run again ("pending").
//
// Invariants kept here: a call has at most one run that is pending or running (`begin` and
// `skip_new` insert run 1 only when the call has no run; `rerun` inserts the next number only
// when none is pending or running, computed and checked in one statement); run numbers of a call
// are 1, 2, 3...; `claim` moves pending -> running in one statement, so two claims of one call
// cannot both succeed. Nothing here deletes runs: they go with their call (ON DELETE CASCADE).
//
// Every function takes the open connection and runs inside the caller's `Db::with` (one hold of
// the lock for a whole operation); none opens a transaction, so an operation of several
// statements that fails half-way keeps what it already wrote. Times are [ms since the Unix
// epoch]; `now_ms` is the caller's clock (util::now_ms() outside tests). Errors: every SQL
// failure is code db ("Database error: {}"); encoding the agent or a list is code internal; a
// stored status outside its enumeration fails the read of that row (code db). Unreadable stored
// JSON never fails a read: `agent` gives none, `tools` none, `warnings` an empty list.
//
// Texts: the errors, results and warnings a run writes in the system's own words are handed in
// (and kept) as stored phrases (core/phrase.h); the readers give every text in the UI language of
// the moment they read, and one stored before, or the model's and the tools' own words, as it
// stands. The texts this store writes itself (`finish`, `recover`) are kept the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "after_call/records.h"
#include "after_call/statuses.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "models/agent.h"

namespace vortell::after_call::store {

// The fixed column lists the readers below read by position.
inline constexpr std::string_view RUN_COLUMNS =
    "call_id, run, status, dry, provider, model, answer, error, started_at, finished_at, duration_ms, cost_usd, "
    "input_tokens, output_tokens, agent, agent_id, tools, warnings, manual";
inline constexpr std::string_view STEP_COLUMNS =
    "idx, server_name, tool, args, status, result, started_at, finished_at, round";
inline constexpr std::string_view ROUND_COLUMNS =
    "idx, started_at, finished_at, text, reasoning, reasoning_hidden, input_tokens, output_tokens, error";

// The place of a pending run in the queue (1 = the next to start), NULL for any other run, as a
// column of a query over the runs table named `table` (its alias). The queue is the order the
// worker takes runs in: oldest `updated_at` first, then by call id.
std::string queue_place(std::string_view table);

// ---- reading ------------------------------------------------------------------------------------

// Every value reads as far as it can (db/cells.h); `run_key` ("call id/run") names the rows of a
// step or a round in the log.
Result<RunRow> run_from_row(const db::Row& row);
Result<AfterCallStep> step_from_row(const db::Row& row, std::string_view run_key);
Result<AfterCallRound> round_from_row(const db::Row& row, std::string_view run_key);

// The `tool` of every entry of a stored `tools` list, in order; none for NULL or text that is not
// a list of `AfterCallToolInfo` (an empty list stays empty: the offer was empty or blocked).
std::optional<std::vector<std::string>> offered_of(const std::optional<std::string>& tools);
// The stored list of warning texts; empty for NULL or text that is not a list of texts.
std::vector<std::string> warnings_of(const std::optional<std::string>& warnings);
// The stored offer itself; empty for NULL or unreadable text.
std::vector<AfterCallToolInfo> tools_of(const std::optional<std::string>& tools);

// The call's latest run (highest number), or none.
Result<std::optional<RunRow>> run(db::Conn& conn, std::string_view call_id);
// The latest run with its steps (no rounds), for the call detail; none without a run.
Result<std::optional<AfterCallRun>> view(db::Conn& conn, std::string_view call_id);
Result<std::vector<AfterCallStep>> steps(db::Conn& conn, std::string_view call_id, std::uint32_t run);
Result<std::vector<AfterCallRound>> rounds(db::Conn& conn, std::string_view call_id, std::uint32_t run);
// The steps of the call's runs numbered below `run` that took effect or may have ("succeeded",
// "unknown"), by run then idx. UINT32_MAX gives those of every run.
Result<std::vector<AfterCallStep>> previous_effects(db::Conn& conn, std::string_view call_id, std::uint32_t run);
// The calls with a pending run, oldest `updated_at` first (then by call id); each call at most once.
Result<std::vector<std::string>> pending(db::Conn& conn);

// ---- the queue and the life of a run ------------------------------------------------------------

// Run 1, pending, with a copy of the agent and the call's agent id; only when the call has no
// run. True when inserted.
Result<bool> begin(db::Conn& conn, std::string_view call_id, const models::AgentInput& agent, std::int64_t now_ms);
// Run 1, skipped with its reason and explanation (`error`) and the agent's instruction; only when
// the call has no run. True when inserted.
Result<bool> skip_new(db::Conn& conn, std::string_view call_id, SkipReason reason, const models::AgentInput& agent,
                      std::string_view error, std::int64_t now_ms);
// The next run of the call, pending and started by hand; only when no run of the call is pending
// or running. True when inserted.
Result<bool> rerun(db::Conn& conn, std::string_view call_id, const models::AgentInput& agent, std::int64_t now_ms);
// pending -> running, with the dry flag and the start time. False when the call has no pending
// run (already claimed, or never queued).
Result<bool> claim(db::Conn& conn, std::string_view call_id, bool dry, std::int64_t now_ms);
// pending -> error with `error`, for a run that could not even be read to be claimed. False when
// it was no longer pending.
Result<bool> give_up(db::Conn& conn, std::string_view call_id, std::string_view error, std::int64_t now_ms);
// running -> skipped, for a claimed run that finds it cannot proceed.
Result<void> skip_running(db::Conn& conn, std::string_view call_id, SkipReason reason, std::string_view error,
                          std::int64_t now_ms);
// Ends a running run: its steps still running become "unknown", its open rounds are closed with
// the run's error (or "Unfinished answer." in the UI language), then the row takes the run's
// status, texts, times, tokens, cost and limit. `run.finished_at` must be set (it is also the
// row's `updated_at`). A run no longer running keeps its row; its steps and rounds are closed.
Result<void> finish(db::Conn& conn, const AfterCallRun& run, std::optional<RunLimit> limit);

struct Recovered {
    std::uint64_t requeued = 0;
    std::uint64_t interrupted = 0;

    bool operator==(const Recovered&) const = default;
};
// The start-up repair of runs an application stop left "running", before the worker starts. A
// run with no step that may have acted (none "running", "succeeded" or "failed") loses its steps
// and rounds and goes back to "pending" with its offer and prompts cleared; every other one gets
// its open steps "unknown", its open rounds closed and becomes "interrupted". Texts in the UI
// language.
Result<Recovered> recover(db::Conn& conn, std::int64_t now_ms);

// ---- what the recorder writes while a run executes -----------------------------------------------

struct Prompt {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> instructions;
    std::vector<AfterCallToolInfo> tools;
    std::optional<std::string> system;
    std::optional<std::string> user;
    std::vector<std::string> warnings;
};
// What the model is given, already clipped; whatever the run's state.
Result<void> set_prompt(db::Conn& conn, std::string_view call_id, std::uint32_t run, const Prompt& prompt,
                        std::int64_t now_ms);
// A run the tool offer stopped before the model was asked: the instruction (none as ""), an
// empty offer "[]" and the warnings.
Result<void> set_offer(db::Conn& conn, std::string_view call_id, std::uint32_t run,
                       const std::optional<std::string>& instructions, const std::vector<std::string>& warnings,
                       std::int64_t now_ms);
// Inserts one step as recorded; a step of the same (call, run, idx) fails (code db).
Result<void> add_step(db::Conn& conn, std::string_view call_id, std::uint32_t run,
                      const std::optional<std::string>& server_id, const AfterCallStep& step);
// Closes a step that is still running (a step already closed, e.g. "unknown" after `recover`, is
// left alone).
Result<void> end_step(db::Conn& conn, std::string_view call_id, std::uint32_t run, std::uint32_t idx,
                      StepStatus status, std::string_view result, std::int64_t now_ms);
// A request to the model starts: the round with its start time only (a round of the same key is
// replaced).
Result<void> round_started(db::Conn& conn, std::string_view call_id, std::uint32_t run, std::uint32_t idx,
                           std::int64_t started_at);
// The reply is complete (or failed): every column of the round from the record.
Result<void> round_done(db::Conn& conn, std::string_view call_id, std::uint32_t run, const AfterCallRound& round);

}  // namespace vortell::after_call::store
