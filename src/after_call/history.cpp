// The history list, one run's item and detail, the outcome line and the agent summary.
#include "after_call/history.h"

#include <algorithm>

#include <fmt/format.h>

#include "after_call/masker.h"
#include "after_call/store.h"
#include "after_call/texts.h"
#include "after_call/row_impl.h"
#include "core/i18n.h"
#include "core/phrase.h"
#include "core/util.h"

namespace vortell::after_call::history {

using db::Conn;
using db::Row;
using i18n::Text;

// The outer parentheses let the condition be joined with AND to others or selected as a column,
// and every query that splices it in must alias the run row `r`. Order matters: a failed step at
// idx 2 is cancelled by a success of the same tool and server at idx 5, but not by one at idx 1. A
// run whose status is error or interrupted counts whatever its steps did.
const std::string_view FAILED =
    "(r.status IN ('error', 'interrupted') OR EXISTS (SELECT 1 FROM after_call_steps s WHERE s.call_id = r.call_id "
    "AND s.run = r.run AND s.status IN ('failed', 'unknown') AND NOT EXISTS (SELECT 1 FROM after_call_steps s2 WHERE "
    "s2.call_id = s.call_id AND s2.run = s.run AND s2.idx > s.idx AND s2.tool = s.tool AND s2.server_id IS "
    "s.server_id AND s2.status = 'succeeded')))";

namespace {

// Texts are given in the order Romanian, English, Italian, Spanish, and the placeholders must
// agree in number and order across the four.
constexpr Text kRunGone{"Rularea nu mai există (apelul a fost șters?).",
                        "The run no longer exists (was the call deleted?).",
                        "L'esecuzione non esiste più (la chiamata è stata eliminata?).",
                        "La ejecución ya no existe (¿se eliminó la llamada?)."};

constexpr Text kPending{"În așteptare", "Waiting", "In attesa", "En espera"};
constexpr Text kQueued{"În așteptarea unui loc liber (locul {} la rând)", "Waiting for a free slot (number {} in line)",
                       "In attesa di un posto libero ({}° in coda)", "Esperando un hueco libre (puesto {} en la cola)"};
constexpr Text kCalling{"Apelează {}…", "Calling {}…", "Chiama {}…", "Llamando a {}…"};
constexpr Text kWorking{"Modelul lucrează (pasul {})…", "The model is working (step {})…",
                        "Il modello sta lavorando (passaggio {})…", "El modelo está trabajando (paso {})…"};
constexpr Text kReading{"Modelul citește convorbirea…", "The model is reading the conversation…",
                        "Il modello sta leggendo la conversazione…", "El modelo está leyendo la conversación…"};
constexpr Text kWouldCall{"Ar fi apelat", "Would have called", "Avrebbe chiamato", "Habría llamado"};
constexpr Text kCalled{"A apelat", "Called", "Ha chiamato", "Ha llamado"};
// Lower case, because it lands in the middle of kInterruptedAfter; the Italian and Spanish forms
// are infinitives to follow "dopo" and "después de".
constexpr Text kItCalled{"a apelat", "it called", "aver chiamato", "haber llamado"};
// Starts with a space because call_list appends it straight after the last named tool.
constexpr Text kMore{" și încă {}", " and {} more", " e altri {}", " y {} más"};
constexpr Text kNoTools{"Fără instrumente conectate — a descris doar ce ar face: {}",
                        "No tools connected — it only described what it would do: {}",
                        "Nessuno strumento collegato — ha solo descritto cosa farebbe: {}",
                        "Ninguna herramienta conectada — solo describió lo que haría: {}"};
// The first placeholder takes the refusal note, which brings its own leading space or is empty, so
// no stray space is left before the colon: "Didn't call anything (one request refused): ...".
constexpr Text kNothing{"Nu a apelat nimic{}: {}", "Didn't call anything{}: {}", "Non ha chiamato nulla{}: {}",
                        "No llamó a nada{}: {}"};
constexpr Text kOneRefused{" (o cerere refuzată)", " (one request refused)", " (una richiesta rifiutata)",
                           " (una solicitud rechazada)"};
constexpr Text kRefused{" ({} cereri refuzate)", " ({} requests refused)", " ({} richieste rifiutate)",
                        " ({} solicitudes rechazadas)"};
constexpr Text kNoAnswer{"fără răspuns păstrat", "no answer kept", "nessuna risposta conservata",
                         "no se conservó ninguna respuesta"};
// The first placeholder takes a whole call_list sentence, the second the shortened error.
constexpr Text kThenFailed{"{}; apoi eșuat: {}", "{}; then failed: {}", "{}; poi fallito: {}", "{}; después falló: {}"};
constexpr Text kFailed{"Eșuat: {}", "Failed: {}", "Fallito: {}", "Fallido: {}"};
constexpr Text kUnknownError{"eroare necunoscută", "unknown error", "errore sconosciuto", "error desconocido"};
constexpr Text kInterruptedAfter{"Întrerupt după ce {}", "Interrupted after {}", "Interrotto dopo {}",
                                 "Interrumpido después de {}"};
constexpr Text kInterrupted{"Întrerupt: aplicația s-a oprit în timpul rulării",
                            "Interrupted: the app stopped during the run",
                            "Interrotto: l'app si è fermata durante l'esecuzione",
                            "Interrumpido: la aplicación se detuvo durante la ejecución"};
constexpr Text kSkipped{"Nu a rulat: {}", "Didn't run: {}", "Non eseguito: {}", "No se ejecutó: {}"};
constexpr Text kUnknownReason{"motiv necunoscut", "unknown reason", "motivo sconosciuto", "motivo desconocido"};

constexpr std::size_t kDoneGist = 150;   // [characters]
constexpr std::size_t kOtherGist = 140;  // [characters]
constexpr std::uint32_t kMaxPage = 200;

// The row of a history query before its outcome line is made.
struct Raw {
    // Filled from the row except for `outcome`, which finish_item adds.
    AfterCallHistoryItem item;
    std::optional<std::string> answer;
    std::optional<std::string> error;
    // None when the run recorded no offer, an empty list when it recorded that no tools were
    // offered; outcome words the two cases differently.
    std::optional<std::vector<std::string>> offered;
};

// The order is a contract with raw_from_row, which reads by position: 0 to 11 come from the run,
// 12 to 17 from the call, 18 is the FAILED condition, 19 the count of steps not refused, 20 the
// warnings, 21 the offered tools and 22 the queue place. A column added in the middle shifts all
// the later ones. The query must alias runs as `r` and calls as `c`.
std::string columns() {
    return fmt::format(
        "r.call_id, r.run, r.status, r.skip_reason, r.dry, r.created_at, r.duration_ms, r.provider, r.model, "
        "r.cost_usd, r.answer, r.error, c.from_number, c.to_number, c.direction, c.source, c.started_at, "
        "c.duration_ms, {}, (SELECT COUNT(*) FROM after_call_steps s WHERE s.call_id = r.call_id AND s.run = r.run "
        "AND s.status <> 'refused'), r.warnings, r.tools, {}",
        FAILED, store::queue_place("r"));
}

// Builds what one row can give without further queries. Positions follow columns().
Result<Raw> raw_from_row(const Row& row) {
    Raw raw;
    AfterCallHistoryItem& it = raw.item;
    it.call_id = db::key_text(row, 0);
    const std::string key = it.call_id + "/" + db::key_text(row, 1);
    const db::Cells cells(row, "after_call_runs", key);
    // A second reader over the same row, labelled with the calls table and the call's id, so the
    // call's columns are read under their own table and key rather than the run's.
    const db::Cells call(row, "calls", it.call_id);
    const auto direction = rows::enum_at(call, 14, models::CallDirection::inbound);
    // The other party is the sender of an inbound call (column 12) and otherwise the number
    // dialled (column 13).
    it.caller = call.opt_text(direction == models::CallDirection::inbound ? 12 : 13);
    it.run = rows::u32_at(cells, 1);
    it.status = rows::enum_at(cells, 2, RunStatus::interrupted);
    it.skip_reason = cells.enumeration<SkipReason>(3);
    it.dry = cells.boolean(4);
    it.created_at = cells.i64(5);
    it.duration_ms = cells.opt_i64(6);
    it.provider = cells.opt_text(7);
    it.model = cells.opt_text(8);
    it.cost_usd = cells.opt_f64(9);
    it.call_source = rows::enum_at(call, 15, it.call_source);
    it.call_started_at = call.i64(16);
    it.call_duration_ms = call.opt_i64(17);
    it.tools_called = rows::u32_at(cells, 19);
    it.failed = cells.boolean(18);
    it.warnings = store::warnings_of(cells.opt_text(20));
    if (auto answer = cells.opt_text(10)) raw.answer = i18n::shown(*answer);
    if (auto error = cells.opt_text(11)) raw.error = i18n::shown(*error);
    raw.offered = store::offered_of(cells.opt_text(21));
    it.queue_position = rows::opt_u32_at(cells, 22);
    return raw;
}

// Adds what needs queries of its own: the steps, and for a running run the round count. Then it
// makes the outcome line. Takes `raw` by value and moves the item out of it.
Result<AfterCallHistoryItem> finish_item(Conn& conn, Raw raw) {
    auto& it = raw.item;
    const auto steps = VT_TRY(store::steps(conn, it.call_id, it.run));
    std::uint32_t rounds = 0;
    // Only a running run's outcome uses the round count, so the other statuses are spared the
    // query.
    if (it.status == RunStatus::running) {
        const auto n = VT_TRY(conn.query_i64(
            "SELECT COUNT(*) FROM after_call_rounds WHERE call_id = ?1 AND run = ?2", it.call_id, it.run));
        // Clamped before the cast so that a count outside the 32-bit range cannot wrap to a small
        // number.
        rounds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX));
    }
    it.outcome = outcome(it.status, it.dry, raw.answer, raw.error, steps, rounds, raw.offered);
    // outcome() knows nothing of the queue and gives the plain waiting text for a pending run;
    // when a place is known, the line naming it replaces that text.
    if (it.status == RunStatus::pending && it.queue_position) it.outcome = i18n::format(kQueued, *it.queue_position);
    return std::move(it);
}

// "A apelat t1 → reușit, t2 → eșuat și încă 3".
std::string call_list(std::string_view verb, const std::vector<const AfterCallStep*>& called) {
    std::string out(verb);
    out += ' ';
    for (std::size_t i = 0; i < called.size() && i < 2; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{} → {}", called[i]->tool, step_state(called[i]->status));
    }
    // Two tools have been named by now, so five calls read as two names "and 3 more".
    if (called.size() >= 3) out += i18n::format(kMore, called.size() - 2);
    return out;
}

}  // namespace

// Works only from its arguments, with no database access. Refused steps are split off first: they
// never count as calls and are mentioned only when a finished run called nothing.
std::string outcome(RunStatus status, bool dry, const std::optional<std::string>& answer,
                    const std::optional<std::string>& error, const std::vector<AfterCallStep>& steps,
                    std::uint32_t rounds, const std::optional<std::vector<std::string>>& offered) {
    std::vector<const AfterCallStep*> called;
    std::size_t refused = 0;
    for (const auto& s : steps) {
        if (s.status == StepStatus::refused) {
            ++refused;
        } else {
            called.push_back(&s);
        }
    }
    // A dry run's calls are worded as what it would have called; this applies to the done and
    // error outcomes.
    const Text& done_verb = dry ? kWouldCall : kCalled;
    switch (status) {
        case RunStatus::pending: return kPending.str();
        case RunStatus::running: {
            // Searched from the end, so if several steps are marked running the latest one is
            // named. Without one, the line falls back to the round number, and before the first
            // round to the reading text.
            const auto running = std::find_if(steps.rbegin(), steps.rend(),
                                              [](const AfterCallStep& s) { return s.status == StepStatus::running; });
            if (running != steps.rend()) return i18n::format(kCalling, running->tool);
            if (rounds > 0) return i18n::format(kWorking, rounds);
            return kReading.str();
        }
        case RunStatus::done: {
            // Calls take precedence over the answer: once a tool was called, the answer text is
            // not shown in this line.
            if (!called.empty()) return call_list(done_verb.get(), called);
            const std::string said =
                answer ? gist(*answer, kDoneGist) : error ? gist(*error, kDoneGist) : kNoAnswer.str();
            // Tested before the refusals, so a run with no tools offered gets this text even if it
            // has refused requests. An absent offer does not match and goes on to the wording
            // below.
            if (offered && offered->empty()) return i18n::format(kNoTools, said);
            std::string refusals;
            if (refused == 1) refusals = kOneRefused.str();
            if (refused > 1) refusals = i18n::format(kRefused, refused);
            return i18n::format(kNothing, refusals, said);
        }
        case RunStatus::error: {
            // The error is shortened on its own, so a long one cannot push out the list of calls
            // placed before it.
            const std::string why = gist(error ? *error : kUnknownError.str(), kOtherGist);
            if (!called.empty()) return i18n::format(kThenFailed, call_list(done_verb.get(), called), why);
            return i18n::format(kFailed, why);
        }
        case RunStatus::interrupted:
            if (!called.empty()) return i18n::format(kInterruptedAfter, call_list(kItCalled.get(), called));
            return kInterrupted.str();
        case RunStatus::skipped: return i18n::format(kSkipped, gist(error ? *error : kUnknownReason.str(), kOtherGist));
    }
    // Reached only by a value outside the enumeration; every named status returns inside the
    // switch.
    return kPending.str();
}

Result<AfterCallHistoryPage> list(Conn& conn, const AfterCallHistoryQuery& query) {
    // Each filter and the search add one condition, all joined by AND. Placeholder ?1 is the
    // agent, and ?2 is the search text when there is one.
    std::vector<std::string> conditions{"r.agent_id = ?1"};
    constexpr std::string_view kActed =
        "EXISTS (SELECT 1 FROM after_call_steps s WHERE s.call_id = r.call_id AND s.run = r.run AND s.status <> "
        "'refused')";
    switch (query.filter) {
        case HistoryFilter::all: break;
        case HistoryFilter::acted: conditions.emplace_back(kActed); break;
        case HistoryFilter::no_action:
            // Runs that are pending, running, in error or interrupted stay out of this filter even
            // when they called nothing.
            conditions.push_back(fmt::format("(r.status = 'skipped' OR (r.status = 'done' AND NOT {}))", kActed));
            break;
        case HistoryFilter::failed: conditions.emplace_back(FAILED); break;
    }
    std::optional<std::string> search;
    // A search of blanks only adds no condition and leaves ?2 free for the next parameter. The
    // text is bound, never spliced into the SQL, and matched with instr, so "%" and "_" are
    // ordinary characters.
    if (const auto trimmed = util::trim(query.search); !trimmed.empty()) {
        search = util::fold_case(trimmed);
        conditions.emplace_back(
            "(instr(fold_case(shown(COALESCE(r.answer, ''))), ?2) > 0 OR instr(fold_case(shown(COALESCE(r.error, ''))), ?2) > 0 OR "
            "instr(fold_case(COALESCE(r.model, '')), ?2) > 0 OR instr(COALESCE(c.from_number, ''), ?2) > 0 OR "
            "instr(COALESCE(c.to_number, ''), ?2) > 0 OR instr(fold_case(r.call_id), ?2) > 0 OR EXISTS (SELECT 1 "
            "FROM after_call_steps s WHERE s.call_id = r.call_id AND s.run = r.run AND instr(fold_case(s.tool), ?2) > "
            "0))");
    }
    std::string joined;
    for (const auto& c : conditions) {
        if (!joined.empty()) joined += " AND ";
        joined += c;
    }
    std::string from = "FROM after_call_runs r JOIN calls c ON c.id = r.call_id WHERE " + joined;

    AfterCallHistoryPage page;
    {
        // Runs before the cursor condition is added to `from`, which is what keeps the total the
        // same on every page.
        auto st = VT_TRY(conn.prepare("SELECT COUNT(*) " + from));
        VT_CHECK(st.bind(1, query.agent_id));
        if (search) VT_CHECK(st.bind(2, *search));
        if (VT_TRY(st.step())) page.total = db::count_value(VT_TRY(st.row().i64(0)));
    }

    // The numbering here must match the bind order below. With search and cursor: ?1 agent, ?2
    // search, ?3 to ?5 cursor, ?6 limit. With neither, the limit is ?2.
    int next_param = search ? 3 : 2;
    if (query.after) {
        // The row comparison goes left to right like the ORDER BY. After the cursor (1000, "b", 2)
        // come (1000, "b", 1), (1000, "a", 9) and anything created at 999, but not (1000, "c", 1).
        // Changing one without the other would skip or repeat runs.
        from += fmt::format(" AND (r.created_at, r.call_id, r.run) < (?{}, ?{}, ?{})", next_param, next_param + 1,
                            next_param + 2);
        next_param += 3;
    }
    // A limit of 0 becomes 1 and 500 becomes 200, in which case 201 rows are asked for.
    const std::uint32_t size = std::clamp<std::uint32_t>(query.limit, 1, kMaxPage);
    auto st = VT_TRY(conn.prepare(fmt::format("SELECT {} {} ORDER BY r.created_at DESC, r.call_id DESC, r.run DESC LIMIT ?{}",
                                              columns(), from, next_param)));
    VT_CHECK(st.bind(1, query.agent_id));
    int p = 2;
    if (search) VT_CHECK(st.bind(p++, *search));
    if (query.after) {
        VT_CHECK(st.bind(p++, query.after->created_at));
        VT_CHECK(st.bind(p++, query.after->call_id));
        VT_CHECK(st.bind(p++, query.after->run));
    }
    VT_CHECK(st.bind(p, static_cast<std::int64_t>(size) + 1));
    // All rows are collected before finish_item runs, so the surplus row costs no queries for its
    // steps.
    std::vector<Raw> raws;
    while (VT_TRY(st.step())) raws.push_back(VT_TRY(raw_from_row(st.row())));
    if (raws.size() > size) {
        raws.resize(size);
        // The cursor is the last item kept, not the dropped one: the comparison is strict, so the
        // dropped run opens the next page.
        const auto& last = raws.back().item;
        page.next = AfterCallCursor{last.created_at, last.call_id, last.run};
    }
    page.items.reserve(raws.size());
    for (auto& raw : raws) page.items.push_back(VT_TRY(finish_item(conn, std::move(raw))));
    return page;
}

Result<AfterCallHistoryPage> history_page(Conn& conn, const AfterCallHistoryQuery& query, bool mask) {
    auto page = VT_TRY(list(conn, query));
    if (!mask) return page;
    for (auto& it : page.items) {
        // Made per item, since each run may belong to a different call with different numbers. The
        // item is masked after its outcome line has been built.
        const auto masker = VT_TRY(Masker::for_call(conn, it.call_id));
        masker.item(it);
    }
    return page;
}

// Uses the same columns and finishing step as the list, so a run reads the same in both places.
Result<std::optional<AfterCallHistoryItem>> item(Conn& conn, std::string_view call_id, std::uint32_t run) {
    const std::string sql = fmt::format(
        "SELECT {} FROM after_call_runs r JOIN calls c ON c.id = r.call_id WHERE r.call_id = ?1 AND r.run = ?2",
        columns());
    auto raw = VT_TRY(conn.query_opt(sql, raw_from_row, call_id, run));
    if (!raw) return std::optional<AfterCallHistoryItem>{};
    return std::optional<AfterCallHistoryItem>(VT_TRY(finish_item(conn, std::move(*raw))));
}

// Starts from item(), which also settles whether the run exists; the queries after it can count on
// the row. `probe` keeps its default of false, as this is a stored run.
Result<AfterCallRunDetail> detail(Conn& conn, std::string_view call_id, std::uint32_t run) {
    auto found = VT_TRY(item(conn, call_id, run));
    if (!found) return fail(AppError::make(ErrorCode::not_found, i18n::Phrase(kRunGone)));
    AfterCallRunDetail d;
    d.item = std::move(*found);
    // Carries the raw tools text out of the row callback, which writes the other columns directly
    // into `d`; the text is parsed once the query is over.
    struct Journal {
        std::optional<std::string> tools;
    };
    auto journal = VT_TRY(conn.query_one(
        "SELECT answer, error, instructions, tools, prompt_system, prompt_user, limit_hit, input_tokens, "
        "output_tokens, started_at, finished_at FROM after_call_runs WHERE call_id = ?1 AND run = ?2",
        [&](const Row& r) -> Result<Journal> {
            const std::string key = fmt::format("{}/{}", call_id, run);
            const db::Cells cells(r, "after_call_runs", key);
            if (auto answer = cells.opt_text(0)) d.answer = i18n::shown(*answer);
            if (auto error = cells.opt_text(1)) d.error = i18n::shown(*error);
            d.instructions = cells.opt_text(2);
            d.prompt_system = cells.opt_text(4);
            d.prompt_user = cells.opt_text(5);
            d.input_tokens = rows::opt_u32_at(cells, 7);
            d.output_tokens = rows::opt_u32_at(cells, 8);
            d.started_at = cells.opt_i64(9);
            d.finished_at = cells.opt_i64(10);
            d.limit_hit = cells.enumeration<RunLimit>(6);
            return Journal{cells.opt_text(3)};
        },
        call_id, run));
    d.tools = store::tools_of(journal.tools);
    d.rounds = VT_TRY(store::rounds(conn, call_id, run));
    d.steps = VT_TRY(store::steps(conn, call_id, run));
    return d;
}

// With no runs the total is 0, the last time and status stay none and `last_failed` stays false.
Result<AfterCallSummary> summary(Conn& conn, std::string_view agent_id) {
    AfterCallSummary s;
    s.total = db::count_value(VT_TRY(conn.query_i64("SELECT COUNT(*) FROM after_call_runs WHERE agent_id = ?1", agent_id)));
    struct Last {
        std::int64_t at = 0;
        RunStatus status = RunStatus::pending;
        bool failed = false;
    };
    // Sorted as the history list is, so ties on created_at pick the same run as newest. No join
    // with calls is needed, because FAILED refers only to `r` and the steps.
    const std::string sql = fmt::format(
        "SELECT r.created_at, r.status, {} FROM after_call_runs r WHERE r.agent_id = ?1 ORDER BY r.created_at DESC, "
        "r.call_id DESC, r.run DESC LIMIT 1",
        FAILED);
    auto last = VT_TRY(conn.query_opt(
        sql,
        [&](const Row& r) -> Result<Last> {
            const db::Cells cells(r, "after_call_runs", agent_id);
            return Last{cells.i64(0), rows::enum_at(cells, 1, RunStatus::interrupted), cells.boolean(2)};
        },
        agent_id));
    if (last) {
        s.last_at = last->at;
        s.last_status = last->status;
        s.last_failed = last->failed;
    }
    return s;
}

}  // namespace vortell::after_call::history
