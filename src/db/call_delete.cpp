// Call deletion and purges. Every deletion is made in steps: the calls are chosen once
// (`choose_for_deletion`, at the deletion's start or by its preview), then each step names its batch
// in the scratch table `temp.del_calls` and deletes from it (`delete_chosen_in_steps`); live calls
// are only counted.
#include <algorithm>
#include <cstddef>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "db/call_impl.h"
#include "db/calls.h"
#include "db/cells.h"
#include "db/db.h"
#include "db/encoding.h"

namespace vortell::db::calls {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// A purge by age takes only calls whose start reads as a moment: a start that is not an integer
// (a text, a real, a BLOB, which another program or an old damage may have left) says nothing of
// the call's age, and a call is never deleted as old on a guess.
constexpr std::string_view kStartReads = "typeof(c.started_at) = 'integer'";
constexpr std::int64_t kHourMs = 3'600'000;

constexpr i18n::Text kNoteOne{"Context din 1 apel anterior al clientului",
                              "Context from 1 earlier call by the caller",
                              "Contesto da 1 chiamata precedente del chiamante",
                              "Contexto de 1 llamada anterior de quien llama"};
constexpr i18n::Text kNoteMany{"Context din {} apeluri anterioare ale clientului",
                               "Context from {} earlier calls by the caller",
                               "Contesto da {} chiamate precedenti del chiamante",
                               "Contexto de {} llamadas anteriores de quien llama"};

Result<std::uint64_t> count_bound(Conn& conn, const std::string& sql,
                                  const std::vector<Param>& params) {
    auto st = VT_TRY(prepare_bound(conn, sql, params));
    if (!VT_TRY(st.step())) return std::uint64_t{0};
    return static_cast<std::uint64_t>(VT_TRY(st.row().i64(0)));
}

// A note's list of call ids; anything but a JSON array of texts counts as empty.
std::vector<std::string> note_ids(const std::optional<std::string>& tool_result) {
    if (!tool_result) return {};
    auto v = json::parse(*tool_result);
    if (!v || !v->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace

i18n::Phrase memory_note_label(std::uint64_t n) {
    if (n == 1) return i18n::Phrase(kNoteOne);
    return i18n::Phrase(kNoteMany, n);
}

void Deleted::merge(Deleted other) {
    ids.insert(ids.end(), std::make_move_iterator(other.ids.begin()),
               std::make_move_iterator(other.ids.end()));
    recordings.insert(recordings.end(), std::make_move_iterator(other.recordings.begin()),
                      std::make_move_iterator(other.recordings.end()));
    live_skipped += other.live_skipped;
}

Result<void> scrub_memory_notes(Conn& conn) {
    conn.assert_in_transaction();
    struct Note {
        std::string call_id;
        std::string idx;
        std::string meta;
        std::int64_t rowid = 0;
    };
    // A tool turn whose meta is not JSON is no note: json_extract over it would fail the whole
    // deletion, of every call, for one damaged turn. The turn is named by its rowid, since its
    // key may be stored damaged (a BLOB) and then reads as no text at all.
    auto notes = VT_TRY(conn.query_all(
        "SELECT call_id, idx, meta, rowid FROM call_turns WHERE role = 'tool' AND CASE WHEN json_valid(meta) "
        "THEN json_extract(meta, '$.tool_name') END = ?1 AND call_id NOT IN (SELECT id FROM temp.del_calls)",
        [](const Row& r) -> Result<Note> {
            return Note{key_text(r, 0), key_text(r, 1), key_text(r, 2), VT_TRY(r.i64(3))};
        },
        MEMORY_NOTE_TOOL));
    if (notes.empty()) return {};
    std::unordered_set<std::string> gone;
    {
        auto ids = VT_TRY(conn.query_all("SELECT id FROM temp.del_calls",
                                         [](const Row& r) -> Result<std::string> { return key_text(r, 0); }));
        gone.insert(ids.begin(), ids.end());
    }
    for (auto& note : notes) {
        // A note whose meta does not read quotes nothing this pass can see: it stays as it is.
        auto meta = json::from_text<models::TurnMeta>(util::utf8_lossy(note.meta));
        if (!meta) {
            report_damage("call_turns", fmt::format("{}/{}", note.call_id, note.idx), "meta", Damage::wrong_shape);
            continue;
        }
        const auto ids = note_ids(meta->tool_result);
        std::vector<std::string> kept;
        for (const auto& id : ids) {
            if (!gone.contains(id)) kept.push_back(id);
        }
        if (kept.size() == ids.size()) continue;  // quotes none of the deleted calls
        if (kept.empty()) {
            VT_CHECK(conn.execute("DELETE FROM call_turns WHERE rowid = ?1", note.rowid));
            continue;
        }
        meta->tool_result = VT_TRY(to_json(kept));
        const auto meta_text = VT_TRY(to_json(*meta));
        VT_CHECK(conn.execute("UPDATE call_turns SET text = ?2, meta = ?3 WHERE rowid = ?1", note.rowid,
                              memory_note_label(kept.size()).stored(), meta_text));
    }
    return {};
}

namespace {

// The chosen calls (their rows named in `temp.del_calls`) removed, with their turns and after-call
// rows, and the notes of other calls that quoted them scrubbed; what went.
Result<Deleted> remove_chosen(Conn& conn) {
    Deleted out;
    {
        auto st = VT_TRY(conn.prepare("SELECT id, recording_path FROM temp.del_calls"));
        while (VT_TRY(st.step())) {
            const auto row = st.row();
            out.ids.push_back(key_text(row, 0));
            if (row.storage(1) == StorageClass::text) out.recordings.push_back(VT_TRY(row.text(1)));
        }
    }
    if (!out.ids.empty()) {
        VT_CHECK(scrub_memory_notes(conn));
        for (const char* table : {"call_turns", "after_call_steps", "after_call_rounds",
                                  "after_call_runs"}) {
            VT_CHECK(conn.execute(fmt::format(
                "DELETE FROM {} WHERE call_id IN (SELECT id FROM temp.del_calls)", table)));
        }
        VT_CHECK(conn.execute("DELETE FROM calls WHERE rowid IN (SELECT row FROM temp.del_calls)"));
    }
    VT_CHECK(conn.exec("DROP TABLE temp.del_calls;"));
    return out;
}

// A step's calls named in `temp.del_calls`, made anew: each chosen call still stored under its row
// and its id, and not live. `batch` is a JSON array of [row, typeof(id), hex(id)]. The calls are
// found by their ids, which are never given again, as well as by their rows: SQLite gives a new
// row the largest row plus one, which is the row of a chosen call deleted meanwhile (by the owner,
// alone) when it was the largest. Their ids are kept as stored (no type, so a BLOB stays one): an
// id that another program wrote as a BLOB or as bytes that are not UTF-8 still finds its row and
// the rows that point to it, and is named as the lists name it.
Result<void> choose_step(Conn& conn, const std::string& batch) {
    VT_CHECK(conn.exec(
        "CREATE TEMP TABLE IF NOT EXISTS del_calls (row INTEGER PRIMARY KEY, id, recording_path); "
        "DELETE FROM temp.del_calls;"));
    VT_CHECK(conn.execute(
        "INSERT INTO temp.del_calls (row, id, recording_path) "
        "SELECT c.rowid, c.id, c.recording_path FROM json_each(?1) j CROSS JOIN calls c "
        "ON c.rowid = json_extract(j.value, '$[0]') "
        "WHERE typeof(c.id) = json_extract(j.value, '$[1]') AND hex(c.id) = json_extract(j.value, '$[2]') "
        "AND c.status != 'live'",
        batch));
    return {};
}

// A step of a deletion in steps writes at most this much log [bytes], and less on a disk with
// little room (a quarter of its room): short holds of the lock, between which the calls' records
// go on, and the log copied back before it grows.
constexpr std::uint64_t kStepLogBytes = 4 << 20;
constexpr std::uint64_t kLeastStepLogBytes = 64 << 10;
constexpr std::size_t kMostCallsPerStep = 2000;

// The name `typeof` gives a storage class, and back.
constexpr std::string_view kClassNames[] = {"null", "integer", "real", "text", "blob"};
std::string_view class_name(StorageClass c) { return kClassNames[static_cast<std::size_t>(c)]; }
Result<StorageClass> class_named(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kClassNames); ++i) {
        if (kClassNames[i] == name) return static_cast<StorageClass>(i);
    }
    return fail(AppError::db(fmt::format("typeof gave \"{}\"", name)));
}

// The bytes of an upper-case hexadecimal text as hex() writes it, and back.
constexpr std::string_view kHexDigits = "0123456789ABCDEF";
Result<std::string> bytes_of_hex(std::string_view hex) {
    auto digit = [](char ch) -> int {
        const auto at = kHexDigits.find(ch);
        return at == std::string_view::npos ? -1 : static_cast<int>(at);
    };
    if (hex.size() % 2 != 0) return fail(AppError::db("hex gave an odd number of digits"));
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(hex[2 * i]);
        const int lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(AppError::db("hex gave a character that is no digit"));
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}
std::string hex_of(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
    }
    return out;
}

std::string batch_json(std::span<const ChosenCall> calls) {
    json::Value batch = json::Value::array();
    for (const auto& call : calls) {
        batch.push_back(json::Value::array({call.row, class_name(call.id_class), hex_of(call.id_bytes)}));
    }
    return json::dump(batch);
}

// [bytes] of the file per call stored: a first guess of what a call's deletion writes in the log
// (its rows, their indexes' entries).
Result<std::uint64_t> bytes_per_call(Conn& c) {
    const auto pages = VT_TRY(c.pragma_i64("page_count")) - VT_TRY(c.pragma_i64("freelist_count"));
    const auto calls = VT_TRY(c.query_i64("SELECT count(*) FROM calls"));
    const auto bytes = count_value(pages * VT_TRY(c.pragma_i64("page_size")));
    return bytes / std::max<std::uint64_t>(1, count_value(calls));
}

}  // namespace

Result<ChosenCalls> choose_for_deletion(Conn& c, const Where& where,
                                        std::vector<std::pair<std::string, std::optional<std::string>>>* rows) {
    ChosenCalls ch;
    ch.live = VT_TRY(count_bound(c, "SELECT COUNT(*) FROM calls c " + and_clause(where.sql, "c.status = 'live'"),
                                 where.params));
    auto st = VT_TRY(prepare_bound(c,
                                   "SELECT c.rowid, typeof(c.id), hex(c.id), c.id, "
                                   "typeof(c.recording_path) = 'text' AND c.recording_path != '', "
                                   "c.recording_path FROM calls c " +
                                       and_clause(where.sql, "c.status != 'live'") + " ORDER BY c.rowid",
                                   where.params));
    while (VT_TRY(st.step())) {
        const auto row = st.row();
        ch.calls.push_back({VT_TRY(row.i64(0)), VT_TRY(class_named(VT_TRY(row.text(1)))),
                            VT_TRY(bytes_of_hex(VT_TRY(row.text(2))))});
        auto id = key_text(row, 3);
        // The candidates `retention::remove_recordings` takes: the stored path, the default one.
        ch.files += (VT_TRY(row.i64(4)) != 0 ? 1 : 0) + (is_call_id(id) ? 1 : 0);
        if (rows != nullptr) {
            std::optional<std::string> recording;
            if (row.storage(5) == StorageClass::text) recording = VT_TRY(row.text(5));
            rows->emplace_back(std::move(id), std::move(recording));
        }
    }
    return ch;
}

DeletionInSteps delete_chosen_in_steps(Db& db, const ChosenCalls& chosen, const OnStep& on_step) {
    DeletionInSteps out;
    out.chosen = chosen.calls.size();
    out.deleted.live_skipped = chosen.live;
    if (chosen.calls.empty()) return out;
    auto guess = db.with([](Conn& c) { return bytes_per_call(c); });
    if (!guess) {
        out.error = std::move(guess).error();
        return out;
    }
    // What a call's deletion writes in the log: first guessed from the file's size per call, then
    // measured on each step's log.
    std::uint64_t per_call = std::max<std::uint64_t>(*guess, 256);
    std::size_t most = kMostCallsPerStep;  // lowered after a step that had no room
    const std::span<const ChosenCall> calls(chosen.calls);
    for (std::size_t at = 0; at < calls.size();) {
        // A disk that can't tell its room (no folder: a database of the process's memory) is not
        // short of it.
        const auto room = free_room(db.folder());
        const auto budget =
            room ? std::clamp<std::uint64_t>(*room / 4, kLeastStepLogBytes, kStepLogBytes) : kStepLogBytes;
        const std::size_t n = std::min({static_cast<std::size_t>(std::max<std::uint64_t>(1, budget / per_call)), most,
                                        calls.size() - at});
        const auto batch = batch_json(calls.subspan(at, n));
        auto made = db.step_making_room([&](Conn& c) -> Result<Deleted> {
            VT_CHECK(choose_step(c, batch));
            return remove_chosen(c);
        });
        if (!made) {
            // The disk read full while another program took the room: the steps' end for room too.
            out.no_room = db.disk_full();
            out.error = std::move(made).error();
            return out;
        }
        if (!made->value) {
            // Given back: tried again smaller, down to a single call.
            if (n == 1) {
                out.no_room = true;
                return out;
            }
            most = std::max<std::size_t>(1, n / 4);
            continue;
        }
        if (made->log_bytes > 0) per_call = std::max<std::uint64_t>(made->log_bytes / n, 256);
        at += n;
        if (on_step) on_step(StepMade{*made->value, out.chosen, chosen.files});
        out.deleted.merge(std::move(*made->value));
    }
    return out;
}

DeletionInSteps delete_where_in_steps(Db& db, const Where& where, const OnStep& on_step) {
    // The calls are chosen once: those that come meanwhile are not the ones the owner chose.
    auto chosen = db.with([&](Conn& c) { return choose_for_deletion(c, where); });
    if (!chosen) return DeletionInSteps{.error = std::move(chosen).error()};
    return delete_chosen_in_steps(db, *chosen, on_step);
}

DeletionInSteps delete_ids_in_steps(Db& db, const std::vector<std::string>& ids, const OnStep& on_step) {
    auto w = ids_where(ids);
    if (!w) return DeletionInSteps{.error = std::move(w).error()};
    return delete_where_in_steps(db, *w, on_step);
}

DeletionInSteps delete_tests_in_steps(Db& db, const std::vector<std::string>& ids, const OnStep& on_step) {
    auto w = ids_where(ids);
    if (!w) return DeletionInSteps{.error = std::move(w).error()};
    w->sql += " AND c." + std::string(TEST_CALLS);
    return delete_where_in_steps(db, *w, on_step);
}

namespace {

Result<Where> older_than_where(std::int64_t cutoff_ms, const PurgeScope& scope) {
    Where w;
    w.sql = fmt::format("WHERE {} AND c.started_at < ?1", kStartReads);
    w.params.push_back(cutoff_ms);
    if (const auto* a = std::get_if<PurgeAgent>(&scope)) {
        w.sql += " AND c.agent_id = ?2";
        w.params.push_back(a->agent_id);
    } else if (const auto* e = std::get_if<PurgeAllExcept>(&scope); e && !e->agent_ids.empty()) {
        w.sql += " AND (c.agent_id IS NULL OR c.agent_id NOT IN (SELECT value FROM json_each(?2)))";
        w.params.push_back(VT_TRY(to_json(e->agent_ids)));
    }
    return w;
}

// None: the rule deletes nothing now.
std::optional<Where> tests_where(models::TestRetention retention, std::int64_t since_ms, std::int64_t now_ms) {
    // A full day after the setting changed, the purge reaches older test calls; before that,
    // "day" deletes nothing and "discard" only test calls made since the change.
    const bool ready = now_ms >= since_ms + kDayMs;
    Where w;
    switch (retention) {
        case models::TestRetention::keep:
            return std::nullopt;
        case models::TestRetention::day:
            if (!ready) return std::nullopt;
            w.sql = fmt::format("WHERE c.{} AND {} AND c.started_at < ?1", TEST_CALLS, kStartReads);
            w.params.push_back(now_ms - kDayMs);
            break;
        case models::TestRetention::discard:
            if (ready) {
                w.sql = fmt::format("WHERE c.{} AND {} AND COALESCE(c.ended_at, c.started_at) < ?1",
                                    TEST_CALLS, kStartReads);
                w.params.push_back(now_ms - kHourMs);
            } else {
                w.sql = fmt::format(
                    "WHERE c.{} AND {} AND c.started_at >= ?2 AND COALESCE(c.ended_at, c.started_at) < ?1",
                    TEST_CALLS, kStartReads);
                w.params.push_back(now_ms - kHourMs);
                w.params.push_back(since_ms);
            }
            break;
    }
    return w;
}

}  // namespace

DeletionInSteps delete_selection_in_steps(Db& db, const models::CallSelection& selection, const OnStep& on_step) {
    auto w = selection_where(selection);
    if (!w) return DeletionInSteps{.error = std::move(w).error()};
    return delete_where_in_steps(db, *w, on_step);
}

DeletionInSteps purge_older_than_in_steps(Db& db, std::int64_t cutoff_ms, const PurgeScope& scope,
                                          const OnStep& on_step) {
    auto w = older_than_where(cutoff_ms, scope);
    if (!w) return DeletionInSteps{.error = std::move(w).error()};
    return delete_where_in_steps(db, *w, on_step);
}

DeletionInSteps purge_tests_in_steps(Db& db, models::TestRetention retention, std::int64_t since_ms,
                                     std::int64_t now_ms, const OnStep& on_step) {
    const auto w = tests_where(retention, since_ms, now_ms);
    if (!w) return {};
    return delete_where_in_steps(db, *w, on_step);
}

Result<std::uint64_t> count_unread_starts(Conn& conn) {
    return static_cast<std::uint64_t>(
        VT_TRY(conn.query_i64(fmt::format("SELECT count(*) FROM calls c WHERE NOT ({})", kStartReads))));
}

Result<PreviewRows> delete_preview(Conn& conn, const models::CallSelection& selection) {
    const Where w = VT_TRY(selection_where(selection));
    PreviewRows out;
    {
        auto st = VT_TRY(prepare_bound(
            conn,
            fmt::format("SELECT COALESCE(SUM(c.{}), 0), COUNT(DISTINCT {}) FROM calls c {}", TEST_CALLS, GROUP_KEY,
                        and_clause(w.sql, "c.status != 'live'")),
            w.params));
        if (VT_TRY(st.step())) {
            const auto row = st.row();
            out.tests = static_cast<std::uint64_t>(VT_TRY(row.i64(0)));
            out.people = static_cast<std::uint64_t>(VT_TRY(row.i64(1)));
        }
    }
    // The calls shown are the calls chosen: a deletion of this choice takes no other.
    out.chosen = VT_TRY(choose_for_deletion(conn, w, &out.rows));
    out.calls = out.chosen.calls.size();
    out.live_skipped = out.chosen.live;
    return out;
}

}  // namespace vortell::db::calls
