// Call rows and turns: insert, finish, setters, the start-up close of stale live calls, turns,
// and the one row mapping every whole-call read goes through.
#include "db/calls.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/phrase.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/call_impl.h"
#include "db/cells.h"
#include "db/encoding.h"
#include "db/text_bounds.h"

namespace vortell::db::calls {

using models::Call;
using models::CallTurn;

const std::string_view AFTER_CALL_FAILED =
    "EXISTS (SELECT 1 FROM after_call_runs r WHERE r.call_id = c.id AND r.run = (SELECT MAX(x.run) "
    "FROM after_call_runs x WHERE x.call_id = c.id) AND (r.status IN ('error', 'interrupted') OR "
    "EXISTS (SELECT 1 FROM after_call_steps s WHERE s.call_id = r.call_id AND s.run = r.run AND "
    "s.status IN ('failed', 'unknown') AND NOT EXISTS (SELECT 1 FROM after_call_steps s2 WHERE "
    "s2.call_id = s.call_id AND s2.run = s.run AND s2.idx > s.idx AND s2.tool = s.tool AND "
    "s2.server_id IS s.server_id AND s2.status = 'succeeded'))))";

namespace {

constexpr i18n::Text kTheCall{"Apelul", "The call", "La chiamata", "La llamada"};
constexpr i18n::Text kIdExists{"Id-ul apelului există deja.", "The call ID already exists.",
                               "L'ID della chiamata esiste già.", "El ID de la llamada ya existe."};
constexpr i18n::Text kNoUniqueId{"Nu am putut genera un id unic pentru apel.",
                                 "Couldn't generate a unique ID for the call.",
                                 "Impossibile generare un ID univoco per la chiamata.",
                                 "No se ha podido generar un ID único para la llamada."};
constexpr i18n::Text kAppClosed{"Aplicația s-a închis în timpul apelului.",
                                "The app was closed during the call.",
                                "L'app è stata chiusa durante la chiamata.",
                                "La aplicación se cerró durante la llamada."};

constexpr int kInsertAttempts = 5;

AppError call_not_found() { return AppError::not_found(kTheCall.get()); }

template <class E>
Result<E> enum_col(const Row& row, int i) {
    auto text = VT_TRY(row.text(i));
    auto r = json::enum_from_str<E>(text);
    if (!r) return fail(conversion_error(i, r.error().message));
    return *r;
}

template <class T>
Result<std::optional<T>> json_col(const Row& row, int i) {
    auto text = VT_TRY(row.opt_text(i));
    if (!text) return std::optional<T>{};
    auto r = json::from_text<T>(*text);
    if (!r) return fail(conversion_error(i, r.error().message));
    return std::optional<T>(std::move(*r));
}

// A turn as every read gives it: its line and its tool's result in the UI language of now. A tool's
// line and result may be the system's own sentences, a caller's or an agent's words may hold masks,
// all kept in every UI language; words with nothing masked are kept as they are. Words stored
// before turns were kept so (and a file of that time brings) lost the marks they began with when
// this version first read them (db/stored_texts.h), so no one's words read as a stored phrase.
void show_turn(CallTurn& t) {
    t.text = i18n::shown(t.text);
    if (t.meta.tool_result) t.meta.tool_result = i18n::shown(*t.meta.tool_result);
}

Result<CallTurn> turn_from_row(const Row& row) {
    CallTurn t;
    t.call_id = key_text(row, 0);
    const std::string key = t.call_id + "/" + key_text(row, 1);
    const Cells cells(row, "call_turns", key);
    const auto at = cells.opt_i64(1);
    if (at && *at >= 0 && *at <= static_cast<std::int64_t>(UINT32_MAX)) {
        t.idx = static_cast<std::uint32_t>(*at);
    } else if (at) {
        cells.report(1, Damage::wrong_type);
    }
    // A role that names none is nobody's words: it reads as a line of the system (as a tool's is),
    // never as the caller's or the agent's, so no screen, summary or model takes it as said.
    t.role = cells.enumeration<models::TurnRole>(2).value_or(models::TurnRole::tool);
    t.text = cells.text(3);
    t.at_ms = cells.i64(4);
    t.meta = cells.json_or_default<models::TurnMeta>(5);
    show_turn(t);
    return t;
}

// Whether the last failure on the connection was a clash on a primary key (the id), as opposed
// to any other constraint (a CHECK, a foreign key), which must not be mistaken for a taken id.
bool last_was_primary_key_clash(Conn& conn) {
    auto* raw = reinterpret_cast<sqlite3*>(conn.raw());
    return raw != nullptr && sqlite3_extended_errcode(raw) == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace

models::EngineMode mode_of(const models::EngineSnapshot& engine) {
    int local = 0;
    for (const auto* s : {&engine.stt, &engine.llm, &engine.tts}) {
        if (s->kind == models::StageKind::local) ++local;
    }
    if (local == 3) return models::EngineMode::local;
    if (local == 0) return models::EngineMode::cloud;
    return models::EngineMode::hybrid;
}

std::vector<std::string> prefixed_cols(std::string_view columns) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= columns.size()) {
        auto comma = columns.find(',', start);
        if (comma == std::string_view::npos) comma = columns.size();
        auto name = columns.substr(start, comma - start);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\n')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\n')) name.remove_suffix(1);
        if (!name.empty()) out.push_back("c." + std::string(name));
        start = comma + 1;
    }
    return out;
}

namespace {

// The columns of every whole-call read; for a list, the summary as far as a preview shows it,
// so that a page never reads what it does not carry. A summary kept as a stored phrase (its masks
// in every UI language) is read in the language of now before it is cut, since a form cut short
// would read as its first language.
std::string call_cols(bool for_list) {
    std::string s;
    for (const auto& c : prefixed_cols(CALL_COLUMNS)) {
        if (!s.empty()) s += ", ";
        s += for_list && c == "c.summary"
                 ? fmt::format("substr(CASE WHEN substr(c.summary, 1, 1) = char(30) THEN shown(c.summary) ELSE c.summary "
                               "END, 1, {}) AS summary",
                               kListTextChars + 1)
                 : c;
    }
    s += ", ";
    s += AFTER_CALL_FAILED;
    return s;
}

}  // namespace

const std::string& select_cols() {
    static const std::string cols = call_cols(false);
    return cols;
}

const std::string& list_cols() {
    static const std::string cols = call_cols(true);
    return cols;
}

Result<Call> from_row(const Row& row) {
    Call c;
    c.id = key_text(row, 0);
    const Cells cells(row, "calls", c.id);
    c.agent_id = cells.opt_text(1);
    c.agent_name = cells.text(2);
    c.source = cells.enumeration<models::CallSource>(3).value_or(c.source);
    c.direction = cells.enumeration<models::CallDirection>(4).value_or(c.direction);
    c.from_number = cells.opt_text(5);
    c.to_number = cells.opt_text(6);
    // A status that names none reads as an error, never as live: a live call cannot be deleted.
    c.status = cells.enumeration<models::CallStatus>(7).value_or(models::CallStatus::error);
    c.mode = cells.enumeration<models::EngineMode>(8);
    c.engine = cells.json<models::EngineSnapshot>(9);
    c.started_at = cells.i64(10);
    c.ended_at = cells.opt_i64(11);
    c.duration_ms = cells.opt_i64(12);
    c.cost_usd = cells.opt_f64(13);
    // The file's own bytes: the recording is opened and removed by this name.
    c.recording_path = cells.raw_text(14);
    // The texts of the system's own are kept as what they say (core/phrase.h) and read in the
    // UI language of now; those stored before, and a peer's words, read as they were written. The
    // model's summary and fields may hold masks, kept the same way.
    if (auto summary = cells.opt_text(15)) c.summary = i18n::shown(*summary);
    c.extracted = cells.json_or_default<std::vector<models::ExtractedField>>(16);
    for (auto& f : c.extracted) f.value = i18n::shown(f.value);
    if (auto error = cells.opt_text(17)) c.error = i18n::shown(*error);
    c.latency = cells.json<models::CallLatency>(18);
    if (c.latency) {
        for (auto& sw : c.latency->switches) sw.cause = i18n::shown(sw.cause);
    }
    c.webhook_status = cells.json<models::WebhookDelivery>(19);
    if (c.webhook_status && c.webhook_status->error) c.webhook_status->error = i18n::shown(*c.webhook_status->error);
    c.trunk = cells.opt_text(20);
    c.end_reason = cells.json<models::CallEndReason>(21);
    if (c.end_reason && c.end_reason->detail) c.end_reason->detail = i18n::shown(*c.end_reason->detail);
    c.forwarded_from = cells.opt_text(22);
    c.clock = cells.json<models::CallClock>(23);
    // An outcome written by a newer or older version reads as none.
    c.outcome = cells.enumeration<models::CallOutcome>(24);
    if (auto reason = cells.opt_text(25)) c.outcome_reason = i18n::shown(*reason);
    c.after_call_failed = cells.boolean(26);
    return c;
}

Result<Call> insert(Conn& conn, const NewCall& call) {
    std::optional<std::string> engine_json;
    std::optional<std::string> mode;
    if (call.engine) {
        engine_json = VT_TRY(to_json(*call.engine));
        mode = enum_to_str(mode_of(*call.engine));
    }
    const std::string sql = fmt::format(
        "INSERT INTO calls ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'live', ?8, ?9, ?10, NULL, "
        "NULL, NULL, NULL, NULL, '[]', NULL, NULL, NULL, ?11, NULL, ?12, NULL, NULL, NULL)",
        CALL_COLUMNS);
    const std::string source = enum_to_str(call.source);
    const std::string direction = enum_to_str(call.direction);
    // What a carrier or a SIP peer says of the call is kept to its first characters: a call is
    // never refused for a long caller.
    auto cut = [](const std::optional<std::string>& text, std::size_t max_chars) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        return text_bounds::cut(*text, max_chars);
    };
    const auto from = cut(call.from_number, text_bounds::kPhoneChars);
    const auto to = cut(call.to_number, text_bounds::kPhoneChars);
    const auto forwarded_from = cut(call.forwarded_from, text_bounds::kPhoneChars);
    const auto trunk = cut(call.trunk, text_bounds::kLabelChars);
    const std::string agent_name = text_bounds::cut_name(call.agent_name);
    for (int attempt = 1; attempt <= kInsertAttempts; ++attempt) {
        const std::string id = call.id ? *call.id : util::short_id();
        auto st = VT_TRY(conn.prepare(sql));
        VT_CHECK(st.bind_all(id, call.agent_id, agent_name, source, direction, from, to, mode, engine_json,
                             call.started_at, trunk, forwarded_from));
        auto r = st.step();
        if (r) return get(conn, id);
        if (!last_was_primary_key_clash(conn)) return fail(std::move(r).error());
        if (call.id) return fail(ErrorCode::conflict, kIdExists.str());
    }
    return fail(ErrorCode::internal, kNoUniqueId.str());
}

Result<Call> get(Conn& conn, std::string_view id) {
    const std::string sql = "SELECT " + select_cols() + " FROM calls c WHERE c.id = ?1";
    auto r = VT_TRY(conn.query_opt(sql, from_row, id));
    if (!r) return fail(call_not_found());
    return std::move(*r);
}

Result<Call> finish(Conn& conn, std::string_view id, const CallFinish& end) {
    std::optional<std::string> latency;
    std::optional<std::string> reason;
    if (end.latency) {
        models::CallLatency kept = *end.latency;
        for (auto& sw : kept.switches) sw.cause = sw.kept_cause();
        latency = VT_TRY(to_json(kept));
    }
    if (end.end_reason) {
        models::CallEndReason kept = *end.end_reason;
        kept.detail = kept.kept_detail();
        reason = VT_TRY(to_json(kept));
    }
    const auto changed = VT_TRY(conn.execute(
        "UPDATE calls SET status = ?2, ended_at = ?3, duration_ms = MAX(0, ?3 - started_at), "
        "cost_usd = ?4, error = ?5, latency = ?6, recording_path = COALESCE(?7, recording_path), "
        "end_reason = COALESCE(?8, end_reason) WHERE id = ?1",
        id, enum_to_str(end.status), end.ended_at, end.cost_usd, end.error, latency,
        end.recording_path, reason));
    if (changed == 0) return fail(call_not_found());
    return get(conn, id);
}

Result<void> set_clock(Conn& conn, std::string_view id, const models::CallClock& clock) {
    const auto text = VT_TRY(to_json(clock));
    VT_CHECK(conn.execute("UPDATE calls SET clock = ?2 WHERE id = ?1", id, text));
    return {};
}

Result<void> set_summary(Conn& conn, std::string_view id, const std::optional<std::string>& summary,
                         const std::vector<models::ExtractedField>& extracted) {
    auto fields = extracted;
    text_bounds::bound_extracted(fields);
    const auto text = VT_TRY(to_json(fields));
    // The summary may be a stored form (its masks in every UI language): each sentence is kept to
    // the bound, a form kept a form.
    const auto kept =
        summary.transform([](const std::string& s) { return i18n::bounded_stored(s, text_bounds::kSummaryChars); });
    VT_CHECK(conn.execute("UPDATE calls SET summary = ?2, extracted = ?3 WHERE id = ?1", id, kept, text));
    return {};
}

Result<void> set_outcome(Conn& conn, std::string_view id, models::CallOutcome outcome,
                         const std::optional<i18n::Phrase>& reason) {
    // A phrase's stored form never begins with the mark unless it is one: the model's words, whatever
    // they begin with, never read as a stored phrase. Each language's sentence is kept to the bound.
    const auto kept = reason ? std::optional<std::string>(i18n::bounded_stored(reason->stored(),
                                                                                text_bounds::kOutcomeReasonChars))
                             : std::nullopt;
    VT_CHECK(conn.execute("UPDATE calls SET outcome = ?2, outcome_reason = ?3 WHERE id = ?1", id,
                          std::string(json::enum_to_str(outcome)), kept));
    return {};
}

Result<void> set_webhook_status(Conn& conn, std::string_view id,
                                const models::WebhookDelivery& delivery) {
    const auto text = VT_TRY(to_json(delivery));
    VT_CHECK(conn.execute("UPDATE calls SET webhook_status = ?2 WHERE id = ?1", id, text));
    return {};
}

Result<void> set_recording(Conn& conn, std::string_view id, const std::optional<std::string>& path) {
    VT_CHECK(conn.execute("UPDATE calls SET recording_path = ?2 WHERE id = ?1", id, path));
    return {};
}

Result<std::vector<StaleCall>> stale_live(Conn& conn) {
    // A start that is not a number (a database tool wrote it) reads as unknown: one such call
    // once failed the whole start of the program.
    return conn.query_all(
        "SELECT id, CASE WHEN typeof(started_at) = 'integer' THEN started_at END FROM calls "
        "WHERE status = 'live' ORDER BY started_at",
        [](const Row& r) -> Result<StaleCall> { return StaleCall{key_text(r, 0), VT_TRY(r.opt_i64(1))}; });
}

Result<void> set_stale_end(Conn& conn, std::string_view id, std::int64_t ended_at,
                           const std::optional<std::string>& recording_path) {
    VT_CHECK(conn.execute(
        "UPDATE calls SET ended_at = MAX(?2, started_at), duration_ms = MAX(0, ?2 - started_at), "
        "recording_path = ?3 WHERE id = ?1 AND status = 'live'",
        id, ended_at, recording_path));
    return {};
}

// Every call left live, or (`?2` given) that one call.
constexpr std::string_view kCloseStale =
    "UPDATE calls SET status = 'error', "
    "ended_at = COALESCE(ended_at, CASE WHEN typeof(started_at) = 'integer' THEN started_at END), "
    "duration_ms = COALESCE(duration_ms, 0), error = COALESCE(error, ?1), "
    "end_reason = COALESCE(end_reason, '{\"kind\":\"app_stopped\",\"detail\":null}') "
    "WHERE status = 'live' AND (?2 IS NULL OR id = ?2)";

Result<std::uint64_t> close_stale_live(Conn& conn) {
    const auto changed = VT_TRY(conn.execute(kCloseStale, i18n::Phrase(kAppClosed).stored(), null));
    return static_cast<std::uint64_t>(changed);
}

Result<bool> close_stale(Conn& conn, std::string_view id, const std::optional<std::string>& error) {
    const auto changed = VT_TRY(conn.execute(kCloseStale, error.value_or(app_closed().stored()), id));
    return changed > 0;
}

i18n::Phrase app_closed() { return i18n::Phrase(kAppClosed); }

Result<CallTurn> append_turn(Conn& conn, std::string_view call_id, models::TurnRole role,
                             std::string_view text, std::int64_t at_ms,
                             const models::TurnMeta& meta) {
    const auto next = VT_TRY(conn.query_i64(
        "SELECT COALESCE(MAX(CASE WHEN typeof(idx) = 'integer' THEN idx END) + 1, 0) FROM call_turns WHERE "
        "call_id = ?1", call_id));
    if (next < 0 || next > static_cast<std::int64_t>(UINT32_MAX)) {
        return fail(conversion_error(0, fmt::format("turn index {} out of range", next)));
    }
    const auto meta_text = VT_TRY(to_json(meta));
    // The words of the caller, a tester or the agent are kept to the turn's bound; the system's
    // own notes and a tool's lines are bounded as the stored texts they are (db/stored_texts.h).
    // The words may be a stored form (their masks in every UI language): each sentence is cut, a
    // form kept a form.
    const std::string kept =
        role == models::TurnRole::tool ? std::string(text) : i18n::bounded_stored(text, text_bounds::kTurnChars);
    VT_CHECK(conn.execute(
        "INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6)",
        call_id, next, enum_to_str(role), kept, at_ms, meta_text));
    CallTurn t;
    t.call_id = std::string(call_id);
    t.idx = static_cast<std::uint32_t>(next);
    t.role = role;
    t.text = std::string(kept);
    t.at_ms = at_ms;
    t.meta = meta;
    show_turn(t);
    return t;
}

Result<std::vector<CallTurn>> turns(Conn& conn, std::string_view call_id) {
    return conn.query_all(
        "SELECT call_id, idx, role, text, at_ms, meta FROM call_turns WHERE call_id = ?1 ORDER BY "
        "at_ms, idx",
        turn_from_row, call_id);
}

Result<Detail> detail(Conn& conn, std::string_view id, const DetailHooks& hooks) {
    Detail d;
    d.call = VT_TRY(get(conn, id));
    d.turns = VT_TRY(turns(conn, id));
    d.after_call_runnable = hooks.runnable ? hooks.runnable(conn, d.call) : false;
    if (hooks.view) d.after_call = VT_TRY(hooks.view(conn, id));
    return d;
}

Result<std::unordered_map<std::string, Call>> calls_by_ids(Conn& conn, const std::vector<std::string>& ids,
                                                           bool for_list) {
    std::unordered_map<std::string, Call> out;
    if (ids.empty()) return out;
    const auto list = VT_TRY(to_json(ids));
    const std::string sql = "SELECT " + (for_list ? list_cols() : select_cols()) +
                            " FROM calls c WHERE c.id IN (SELECT value FROM json_each(?1))";
    auto st = VT_TRY(conn.prepare(sql));
    VT_CHECK(st.bind(1, list));
    while (VT_TRY(st.step())) {
        auto c = VT_TRY(from_row(st.row()));
        std::string key = c.id;
        out.emplace(std::move(key), std::move(c));
    }
    return out;
}

bool is_call_id(std::string_view id) {
    if (id.size() != 8) return false;
    for (char ch : id) {
        const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
        if (!ok) return false;
    }
    return true;
}

}  // namespace vortell::db::calls
