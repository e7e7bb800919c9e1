// The run store's statements and row readers.
#include "after_call/store.h"

#include <fmt/format.h>

#include "after_call/row_impl.h"
#include "core/i18n.h"
#include "core/phrase.h"
#include "db/encoding.h"

namespace vortell::after_call::store {

using db::Conn;
using db::Row;

namespace {

// These texts are written in their stored form and turned into words by `shown` when read, so a
// row written under one UI language can be read in another.
constexpr i18n::Text kUnfinished{"Răspuns neterminat.", "Unfinished answer.", "Risposta non terminata.",
                                 "Respuesta sin terminar."};
constexpr i18n::Text kUnknownResult{
    "Rezultat necunoscut: aplicația s-a oprit în timpul apelului.", "Unknown result: the app stopped during the call.",
    "Risultato sconosciuto: l'app si è fermata durante la chiamata.",
    "Resultado desconocido: la aplicación se detuvo durante la llamada."};
constexpr i18n::Text kRoundStopped{"Aplicația s-a oprit în timpul acestui pas.", "The app stopped during this step.",
                                   "L'app si è fermata durante questo passaggio.",
                                   "La aplicación se detuvo durante este paso."};
// Given only to runs with a step that may have acted, hence the advice to check the result before
// running again.
constexpr i18n::Text kRunInterrupted{
    "Aplicația s-a oprit în timpul rulării. Instrumentele deja apelate nu se repetă automat: verifică rezultatul și "
    "rulează din nou manual dacă e nevoie.",
    "The app stopped during the run. Tools already called aren't repeated automatically: check the result and run "
    "again manually if needed.",
    "L'app si è fermata durante l'esecuzione. Gli strumenti già chiamati non vengono ripetuti automaticamente: "
    "controlla il risultato ed esegui di nuovo manualmente se serve.",
    "La aplicación se detuvo durante la ejecución. Las herramientas ya llamadas no se repiten automáticamente: "
    "comprueba el resultado y vuelve a ejecutarlo manualmente si hace falta."};

// A running run on which no tool may have acted: its steps are all refused, dry or unknown.
constexpr std::string_view kNoEffect =
    "r.status = 'running' AND NOT EXISTS (SELECT 1 FROM after_call_steps s WHERE s.call_id = r.call_id AND "
    "s.run = r.run AND s.status IN ('running', 'succeeded', 'failed'))";

std::string select(std::string_view columns, std::string_view rest) {
    return fmt::format("SELECT {} {}", columns, rest);
}

// A text the store keeps as a stored phrase (core/phrase.h), in the UI language of now; one
// stored before phrases were, or a tool's or the model's own words, as it stands.
std::optional<std::string> shown(std::optional<std::string> kept) {
    // An absent text stays absent.
    if (kept) *kept = i18n::shown(*kept);
    return kept;
}

}  // namespace

// ---- readers ------------------------------------------------------------------------------------

Result<RunRow> run_from_row(const Row& row) {
    // Reads by position, so the numbers 0 to 18 have to follow the order of RUN_COLUMNS. A column
    // added in the middle shifts all later ones.
    RunRow out;
    AfterCallRun& r = out.run;
    r.call_id = db::key_text(row, 0);
    // Names the row in damage reports, such as "c1/2" for run 2 of call c1. Both halves are read
    // with `key_text`, because the cells can't be set up before the key exists.
    const std::string key = r.call_id + "/" + db::key_text(row, 1);
    const db::Cells cells(row, "after_call_runs", key);
    // An unreadable number becomes 0, which no run has: `begin` and `skip_new` write 1, and
    // `rerun` counts up from there.
    r.run = rows::u32_at(cells, 1);
    // A status that names none reads as interrupted: never run again by itself, never shown
    // as running.
    r.status = rows::enum_at(cells, 2, RunStatus::interrupted);
    r.dry = cells.boolean(3);
    r.provider = cells.opt_text(4);
    r.model = cells.opt_text(5);
    r.answer = shown(cells.opt_text(6));
    r.error = shown(cells.opt_text(7));
    r.started_at = cells.opt_i64(8);
    r.finished_at = cells.opt_i64(9);
    r.duration_ms = cells.opt_i64(10);
    r.cost_usd = cells.opt_f64(11);
    // Token counts stay absent when missing or out of range instead of turning into 0, which would
    // look like a measured value.
    r.input_tokens = rows::opt_u32_at(cells, 12);
    r.output_tokens = rows::opt_u32_at(cells, 13);
    out.agent = cells.json<models::AgentInput>(14);
    out.agent_id = cells.opt_text(15);
    r.tools_offered = offered_of(cells.opt_text(16));
    r.warnings = warnings_of(cells.opt_text(17));
    out.manual = cells.boolean(18);
    return out;
}

// `run_key` is the "call/run" text and the step's index is added to it: step 0 of run 2 is
// reported as "c1/2/0". The positions follow STEP_COLUMNS.
Result<AfterCallStep> step_from_row(const Row& row, std::string_view run_key) {
    const std::string key = fmt::format("{}/{}", run_key, db::key_text(row, 0));
    const db::Cells cells(row, "after_call_steps", key);
    AfterCallStep s;
    s.idx = rows::u32_at(cells, 0);
    s.server_name = cells.text(1);
    s.tool = cells.text(2);
    s.args = cells.text(3);
    // A status that names none reads as unknown: whether the tool acted cannot be told.
    s.status = rows::enum_at(cells, 4, StepStatus::unknown);
    s.result = shown(cells.opt_text(5));
    s.started_at = cells.i64(6);
    s.finished_at = cells.opt_i64(7);
    // Absent when the step has no recorded round; 0 would wrongly name the first one.
    s.round = rows::opt_u32_at(cells, 8);
    return s;
}

// Built like `step_from_row`, with positions from ROUND_COLUMNS. The error passes through `shown`,
// while the model's text and reasoning are taken as they stand.
Result<AfterCallRound> round_from_row(const Row& row, std::string_view run_key) {
    const std::string key = fmt::format("{}/{}", run_key, db::key_text(row, 0));
    const db::Cells cells(row, "after_call_rounds", key);
    AfterCallRound r;
    r.idx = rows::u32_at(cells, 0);
    r.started_at = cells.i64(1);
    r.finished_at = cells.opt_i64(2);
    r.text = cells.text(3);
    r.reasoning = cells.opt_text(4);
    r.reasoning_hidden = cells.boolean(5);
    r.input_tokens = rows::opt_u32_at(cells, 6);
    r.output_tokens = rows::opt_u32_at(cells, 7);
    r.error = shown(cells.opt_text(8));
    return r;
}

// Absent and unreadable lists both come out empty; use `offered_of` where "unknown" has to differ
// from "none".
std::vector<AfterCallToolInfo> tools_of(const std::optional<std::string>& tools) {
    if (!tools) return {};
    auto list = json::from_text<std::vector<AfterCallToolInfo>>(*tools);
    return list ? std::move(*list) : std::vector<AfterCallToolInfo>{};
}

// Tool names alone, in stored order. A stored '[]' gives a present, empty list, meaning that
// nothing was offered; NULL or unreadable text gives no list, meaning that the offer isn't known.
std::optional<std::vector<std::string>> offered_of(const std::optional<std::string>& tools) {
    if (!tools) return std::nullopt;
    auto list = json::from_text<std::vector<AfterCallToolInfo>>(*tools);
    if (!list) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(list->size());
    for (auto& t : *list) names.push_back(std::move(t.tool));
    return names;
}

// An unreadable list gives no warnings. Each entry is translated by itself, as each may be a
// stored phrase.
std::vector<std::string> warnings_of(const std::optional<std::string>& warnings) {
    if (!warnings) return {};
    auto list = json::from_text<std::vector<std::string>>(*warnings);
    if (!list) return {};
    for (auto& w : *list) w = i18n::shown(w);
    return std::move(*list);
}

// SQL for a pending run's place in the queue, counted from 1, and NULL for other states. The row
// counts itself through `<=`. With pending runs (10, a), (10, b) and (20, c) as (updated_at,
// call_id), the places are 1, 2 and 3. The sort keys are those of `pending`, so change both
// together. `table` goes into the SQL as it is and has to be a name from the code, never input.
std::string queue_place(std::string_view table) {
    return fmt::format(
        "CASE WHEN {0}.status = 'pending' THEN (SELECT COUNT(*) FROM after_call_runs q WHERE q.status = 'pending' AND "
        "(q.updated_at < {0}.updated_at OR (q.updated_at = {0}.updated_at AND q.call_id <= {0}.call_id))) END",
        table);
}

// The latest run of the call, or nothing when it has none. The statement text is built once, on
// first use.
Result<std::optional<RunRow>> run(Conn& conn, std::string_view call_id) {
    static const std::string sql =
        select(fmt::format("{}, {}", RUN_COLUMNS, queue_place("after_call_runs")),
               "FROM after_call_runs WHERE call_id = ?1 ORDER BY run DESC LIMIT 1");
    return conn.query_opt(sql, [](const Row& row) -> Result<RunRow> {
        auto out = VT_TRY(run_from_row(row));
        // Position 19 is the queue place, added after the 19 columns of RUN_COLUMNS. Reading it
        // here lets `run_from_row` work on those columns alone.
        out.run.queue_position = rows::opt_u32_at(db::Cells(row, "after_call_runs", out.run.call_id), 19);
        return out;
    }, call_id);
}

// The latest run together with its steps; the rounds aren't loaded and have to be asked for
// through `rounds`.
Result<std::optional<AfterCallRun>> view(Conn& conn, std::string_view call_id) {
    auto row = VT_TRY(run(conn, call_id));
    if (!row) return std::optional<AfterCallRun>{};
    AfterCallRun out = std::move(row->run);
    // Uses the number of the run just read, so steps of earlier runs stay out.
    out.steps = VT_TRY(steps(conn, call_id, out.run));
    return std::optional<AfterCallRun>(std::move(out));
}

// In index order; a run without steps, or one that doesn't exist, gives an empty list.
Result<std::vector<AfterCallStep>> steps(Conn& conn, std::string_view call_id, std::uint32_t run) {
    static const std::string sql = select(STEP_COLUMNS, "FROM after_call_steps WHERE call_id = ?1 AND run = ?2 ORDER BY idx");
    const std::string key = fmt::format("{}/{}", call_id, run);
    return conn.query_all(sql, [&](const Row& row) { return step_from_row(row, key); }, call_id, run);
}

Result<std::vector<AfterCallRound>> rounds(Conn& conn, std::string_view call_id, std::uint32_t run) {
    static const std::string sql =
        select(ROUND_COLUMNS, "FROM after_call_rounds WHERE call_id = ?1 AND run = ?2 ORDER BY idx");
    const std::string key = fmt::format("{}/{}", call_id, run);
    return conn.query_all(sql, [&](const Row& row) { return round_from_row(row, key); }, call_id, run);
}

// Steps of earlier runs that took effect or may have: for run 3, those of runs 1 and 2, oldest
// first. "unknown" is included because the tool may have acted before the app stopped; failed,
// refused and dry steps are left out.
Result<std::vector<AfterCallStep>> previous_effects(Conn& conn, std::string_view call_id, std::uint32_t run) {
    static const std::string sql = select(
        STEP_COLUMNS,
        "FROM after_call_steps WHERE call_id = ?1 AND run < ?2 AND status IN ('succeeded', 'unknown') ORDER BY run, idx");
    const std::string key = fmt::format("{}/{}", call_id, run);
    return conn.query_all(sql, [&](const Row& row) { return step_from_row(row, key); }, call_id, run);
}

// Longest waiting first. Runs requeued by `recover` share one `updated_at`, so the call id settles
// the order among them.
Result<std::vector<std::string>> pending(Conn& conn) {
    // A run whose call id is not text (a database tool wrote it) names no call the queue could
    // run; reading it would stop every other run.
    return conn.query_all("SELECT call_id FROM after_call_runs WHERE status = 'pending' AND typeof(call_id) = 'text' "
                          "ORDER BY updated_at, call_id",
                          [](const Row& r) { return r.text(0); });
}

// ---- the queue ----------------------------------------------------------------------------------

Result<bool> begin(Conn& conn, std::string_view call_id, const models::AgentInput& agent, std::int64_t now_ms) {
    // The agent's settings are stored with the run, so it can be carried out with what applied
    // when it was queued, even if the agent is edited meanwhile.
    const auto agent_json = VT_TRY(db::to_json(agent));
    // Check and insert are one statement, so two callers can't both create run 1. A call that
    // already has a run in any state, skipped included, adds no row and the result is false.
    // `agent_id` becomes NULL when `calls` has no such row.
    const auto n = VT_TRY(conn.execute(
        "INSERT INTO after_call_runs (call_id, run, agent_id, status, agent, created_at, updated_at) "
        "SELECT ?1, 1, (SELECT agent_id FROM calls WHERE id = ?1), 'pending', ?2, ?3, ?3 "
        "WHERE NOT EXISTS (SELECT 1 FROM after_call_runs WHERE call_id = ?1)",
        call_id, agent_json, now_ms));
    return n == 1;
}

// Like `begin`, but the run is over from the start: created, updated and finished carry the same
// time. The instruction is copied here, because a skipped run never reaches `set_prompt`.
Result<bool> skip_new(Conn& conn, std::string_view call_id, SkipReason reason, const models::AgentInput& agent,
                      std::string_view error, std::int64_t now_ms) {
    const auto agent_json = VT_TRY(db::to_json(agent));
    const auto n = VT_TRY(conn.execute(
        "INSERT INTO after_call_runs (call_id, run, agent_id, status, skip_reason, agent, error, instructions, "
        "created_at, updated_at, finished_at) "
        "SELECT ?1, 1, (SELECT agent_id FROM calls WHERE id = ?1), 'skipped', ?2, ?3, ?4, ?5, ?6, ?6, ?6 "
        "WHERE NOT EXISTS (SELECT 1 FROM after_call_runs WHERE call_id = ?1)",
        call_id, db::enum_to_str(reason), agent_json, error, agent.after_call.instructions, now_ms));
    return n == 1;
}

// After runs 1 and 2 have ended, this queues run 3, marked manual. While one is pending or
// running, the HAVING count is 1, no row is added and the result is false. Run numbers that aren't
// integers are left out of the maximum, since SQLite sorts text above numbers and one such value
// would win.
Result<bool> rerun(Conn& conn, std::string_view call_id, const models::AgentInput& agent, std::int64_t now_ms) {
    const auto agent_json = VT_TRY(db::to_json(agent));
    // The number and the guard come from the same aggregate, so they see the same rows; over a
    // call without runs the aggregate still gives one row (run 1).
    const auto n = VT_TRY(conn.execute(
        "INSERT INTO after_call_runs (call_id, run, agent_id, status, agent, manual, created_at, updated_at) "
        "SELECT ?1, COALESCE(MAX(CASE WHEN typeof(run) = 'integer' THEN run END), 0) + 1, (SELECT agent_id FROM calls WHERE id = ?1), 'pending', ?2, 1, ?3, ?3 "
        "FROM after_call_runs WHERE call_id = ?1 "
        "HAVING COUNT(CASE WHEN status IN ('pending', 'running') THEN 1 END) = 0",
        call_id, agent_json, now_ms));
    return n == 1;
}

// The status condition makes this a test and a change in one: of two claims for one run, the
// second finds nothing pending and gets false. No run number is needed, because `begin` and
// `rerun` don't add a pending run beside an open one.
Result<bool> claim(Conn& conn, std::string_view call_id, bool dry, std::int64_t now_ms) {
    const auto n = VT_TRY(conn.execute(
        "UPDATE after_call_runs SET status = 'running', dry = ?2, started_at = ?3, updated_at = ?3 "
        "WHERE call_id = ?1 AND status = 'pending'",
        call_id, dry, now_ms));
    return n == 1;
}

// Ends a run that was never claimed. False means that it was no longer pending, for example
// because it was claimed first.
Result<bool> give_up(Conn& conn, std::string_view call_id, std::string_view error, std::int64_t now_ms) {
    const auto n = VT_TRY(conn.execute(
        "UPDATE after_call_runs SET status = 'error', error = ?2, finished_at = ?3, updated_at = ?3 "
        "WHERE call_id = ?1 AND status = 'pending'",
        call_id, error, now_ms));
    return n == 1;
}

// For a run that has to be skipped after `claim`. A run in another state is left alone without an
// error, and the caller isn't told.
Result<void> skip_running(Conn& conn, std::string_view call_id, SkipReason reason, std::string_view error,
                          std::int64_t now_ms) {
    VT_CHECK(conn.execute(
        "UPDATE after_call_runs SET status = 'skipped', skip_reason = ?2, error = ?3, finished_at = ?4, "
        "updated_at = ?4 WHERE call_id = ?1 AND status = 'running'",
        call_id, db::enum_to_str(reason), error, now_ms));
    return {};
}

// Closes open steps, then open rounds, then the run itself. The run comes last because `recover`
// looks for open entries under running runs: without a transaction around the three, a stop after
// closing the run first would leave them open for good.
Result<void> finish(Conn& conn, const AfterCallRun& run, std::optional<RunLimit> limit) {
    // One time closes everything; a run without a finish time is stamped 0.
    const std::int64_t at = run.finished_at.value_or(0);
    // A step still running here has no recorded outcome, so it can't be called failed: the tool
    // may have acted.
    VT_CHECK(conn.execute(
        "UPDATE after_call_steps SET status = 'unknown', finished_at = ?3 WHERE call_id = ?1 AND run = ?2 AND "
        "status = 'running'",
        run.call_id, run.run, at));
    // An open round gets the run's own error, or the "unfinished" phrase when the run has none.
    // COALESCE below keeps an error the round already has.
    const std::string round_error = run.error.value_or(i18n::Phrase(kUnfinished).stored());
    VT_CHECK(conn.execute(
        "UPDATE after_call_rounds SET finished_at = ?3, error = COALESCE(error, ?4) WHERE call_id = ?1 AND run = ?2 "
        "AND finished_at IS NULL",
        run.call_id, run.run, at, round_error));
    std::optional<std::string> limit_text;
    // Without a limit the column is set to NULL.
    if (limit) limit_text = db::enum_to_str(*limit);
    // Counts only while the run is running, so finishing twice, or after `recover` closed it,
    // leaves the first outcome in place.
    VT_CHECK(conn.execute(
        "UPDATE after_call_runs SET status = ?3, provider = ?4, model = ?5, answer = ?6, error = ?7, finished_at = ?8, "
        "duration_ms = ?9, cost_usd = ?10, input_tokens = ?11, output_tokens = ?12, limit_hit = ?13, updated_at = ?8 "
        "WHERE call_id = ?1 AND run = ?2 AND status = 'running'",
        run.call_id, run.run, db::enum_to_str(run.status), run.provider, run.model, run.answer, run.error, at,
        run.duration_ms, run.cost_usd, run.input_tokens, run.output_tokens, limit_text));
    return {};
}

// Start-up repair; it may run only while no worker is active, as it takes each running run for an
// abandoned one. The order matters: the journals go first, while their runs still match
// `kNoEffect`, and then those runs are requeued. Whatever is still running after that may have
// acted and is closed as interrupted. A run with just a refused step goes back to pending; one
// with a succeeded step keeps its journal and is interrupted.
Result<Recovered> recover(Conn& conn, std::int64_t now_ms) {
    Recovered out;
    // 1-2. The journal of runs that can start again goes; one template for both tables.
    for (std::string_view table : {"after_call_steps", "after_call_rounds"}) {
        VT_CHECK(conn.execute(fmt::format("DELETE FROM {} WHERE (call_id, run) IN (SELECT r.call_id, r.run FROM "
                                          "after_call_runs r WHERE {})",
                                          table, kNoEffect)));
    }
    // 3. Requeue them; claiming sets dry and the start again, the recorder the prompt columns.
    const auto requeued = VT_TRY(conn.execute(
        fmt::format("UPDATE after_call_runs AS r SET status = 'pending', started_at = NULL, prompt_system = NULL, "
                    "prompt_user = NULL, tools = NULL, instructions = NULL, warnings = NULL, updated_at = ?1 WHERE {}",
                    kNoEffect),
        now_ms));
    out.requeued = db::count_value(requeued);
    // 4-6. The others may have acted: close what is open and mark them interrupted.
    VT_CHECK(conn.execute(
        "UPDATE after_call_steps SET status = 'unknown', finished_at = ?1, "
        "result = CASE WHEN result IS NULL OR result = '' THEN ?2 ELSE result END "
        "WHERE status = 'running' AND (call_id, run) IN (SELECT call_id, run FROM after_call_runs WHERE status = "
        "'running')",
        now_ms, i18n::Phrase(kUnknownResult).stored()));
    // Has to come before the runs are marked interrupted, because it finds its rounds through runs
    // that are still running. An error already recorded is kept.
    VT_CHECK(conn.execute(
        "UPDATE after_call_rounds SET finished_at = ?1, "
        "error = CASE WHEN error IS NULL OR error = '' THEN ?2 ELSE error END "
        "WHERE finished_at IS NULL AND (call_id, run) IN (SELECT call_id, run FROM after_call_runs WHERE status = "
        "'running')",
        now_ms, i18n::Phrase(kRoundStopped).stored()));
    // The duration is the time up to this start, not up to the stop, which nobody recorded:
    // started at 1,000 and repaired at 61,000 gives 60,000 ms. Without a start time it is 0.
    const auto interrupted = VT_TRY(conn.execute(
        "UPDATE after_call_runs SET status = 'interrupted', error = ?2, finished_at = ?1, updated_at = ?1, "
        "duration_ms = CASE WHEN started_at IS NULL THEN 0 ELSE ?1 - started_at END WHERE status = 'running'",
        now_ms, i18n::Phrase(kRunInterrupted).stored()));
    out.interrupted = db::count_value(interrupted);
    return out;
}

// ---- the recorder's writes ----------------------------------------------------------------------

Result<void> set_prompt(Conn& conn, std::string_view call_id, std::uint32_t run, const Prompt& prompt,
                        std::int64_t now_ms) {
    const auto tools = VT_TRY(db::to_json(prompt.tools));
    const auto warnings = VT_TRY(db::to_json(prompt.warnings));
    // Fills the columns that `recover` clears on a requeue, plus provider and model, which a
    // second attempt simply overwrites.
    VT_CHECK(conn.execute(
        "UPDATE after_call_runs SET provider = ?3, model = ?4, instructions = ?5, tools = ?6, prompt_system = ?7, "
        "prompt_user = ?8, warnings = ?9, updated_at = ?10 WHERE call_id = ?1 AND run = ?2",
        call_id, run, prompt.provider, prompt.model, prompt.instructions, tools, prompt.system, prompt.user, warnings,
        now_ms));
    return {};
}

// For a run that has an offer to record but no prompt. The tools are written as '[]', so
// `offered_of` reads "nothing offered" instead of "not known"; an absent instruction is stored as
// empty text.
Result<void> set_offer(Conn& conn, std::string_view call_id, std::uint32_t run,
                       const std::optional<std::string>& instructions, const std::vector<std::string>& warnings,
                       std::int64_t now_ms) {
    const auto list = VT_TRY(db::to_json(warnings));
    VT_CHECK(conn.execute(
        "UPDATE after_call_runs SET instructions = ?3, tools = '[]', warnings = ?4, updated_at = ?5 WHERE call_id = ?1 "
        "AND run = ?2",
        call_id, run, instructions.value_or(""), list, now_ms));
    return {};
}

// Stores the step in whatever state it has. One added as running is completed later by `end_step`;
// one that is already final, such as a refusal, needs no second write. A missing server id is
// stored as NULL.
Result<void> add_step(Conn& conn, std::string_view call_id, std::uint32_t run,
                      const std::optional<std::string>& server_id, const AfterCallStep& step) {
    VT_CHECK(conn.execute(
        "INSERT INTO after_call_steps (call_id, run, idx, server_id, server_name, tool, args, status, result, "
        "started_at, finished_at, round) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        call_id, run, step.idx, server_id, step.server_name, step.tool, step.args, db::enum_to_str(step.status),
        step.result, step.started_at, step.finished_at, step.round));
    return {};
}

// Changes a step only while it is running. A result that arrives after `finish` or `recover` has
// set the step to unknown is dropped without an error.
Result<void> end_step(Conn& conn, std::string_view call_id, std::uint32_t run, std::uint32_t idx, StepStatus status,
                      std::string_view result, std::int64_t now_ms) {
    VT_CHECK(conn.execute(
        "UPDATE after_call_steps SET status = ?4, result = ?5, finished_at = ?6 WHERE call_id = ?1 AND run = ?2 AND "
        "idx = ?3 AND status = 'running'",
        call_id, run, idx, db::enum_to_str(status), result, now_ms));
    return {};
}

// Opens a round with just its start time. The missing finish time is what marks it as open for
// `finish` and `recover`.
Result<void> round_started(Conn& conn, std::string_view call_id, std::uint32_t run, std::uint32_t idx,
                           std::int64_t started_at) {
    // If the same round is started again, REPLACE drops the old row whole, so no text or error of
    // the earlier attempt remains.
    VT_CHECK(conn.execute(
        "INSERT OR REPLACE INTO after_call_rounds (call_id, run, idx, started_at) VALUES (?1, ?2, ?3, ?4)", call_id,
        run, idx, started_at));
    return {};
}

// Completes the row that `round_started` wrote; without that row nothing is stored and no error is
// given. If `round.finished_at` is absent, the round still counts as open.
Result<void> round_done(Conn& conn, std::string_view call_id, std::uint32_t run, const AfterCallRound& round) {
    VT_CHECK(conn.execute(
        "UPDATE after_call_rounds SET finished_at = ?4, text = ?5, reasoning = ?6, reasoning_hidden = ?7, "
        "input_tokens = ?8, output_tokens = ?9, error = ?10 WHERE call_id = ?1 AND run = ?2 AND idx = ?3",
        call_id, run, round.idx, round.finished_at, round.text, round.reasoning, round.reasoning_hidden,
        round.input_tokens, round.output_tokens, round.error));
    return {};
}

}  // namespace vortell::after_call::store
