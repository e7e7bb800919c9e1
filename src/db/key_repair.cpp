#include "db/key_repair.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "core/util.h"
#include "db/log.h"

namespace vortell::db {
namespace {

// A table whose rows are named by a text key. `make` gives a fresh id as the table's store makes
// one (db/calls.cpp, db/numbers.cpp, commands/agents.cpp, ...); none for the settings, whose keys
// are names only a setting back can restore.
struct Keyed {
    std::string_view table;
    std::string_view column;
    std::string (*make)();
};

std::string call_id() { return util::short_id(); }
std::string uuid() { return util::new_uuid(); }

constexpr Keyed KEYED[] = {
    {"agents", "id", uuid},           {"calls", "id", call_id},
    {"numbers", "id", uuid},          {"sip_accounts", "id", uuid},
    {"mcp_servers", "id", uuid},      {"knowledge_folders", "id", uuid},
    {"documents", "id", uuid},        {"doc_versions", "id", uuid},
    {"knowledge_access", "id", uuid}, {"settings", "key", nullptr},
};

// A column that names a row of a keyed table.
struct Reference {
    std::string table;
    std::string column;
    std::string parent;
    // A foreign key of the schema: a value that names no row is dangling. The others outlive the
    // row they name (an after-call run keeps the agent that ran it after its deletion).
    bool checked = true;
};

// A name from the schema, quoted for SQL (the schema is the program's, but a tool may have added
// a table with any name).
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

const Keyed* keyed(std::string_view table) {
    for (const auto& k : KEYED) {
        if (k.table == table) return &k;
    }
    return nullptr;
}

Result<bool> has_column(Conn& conn, std::string_view table, std::string_view column) {
    return VT_TRY(conn.query_i64("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column)) > 0;
}

// Every single-column reference of the live schema to a keyed table's key, and the two the schema
// keeps without a foreign key.
Result<std::vector<Reference>> references(Conn& conn) {
    struct Found {
        std::string table, column, parent, to;
    };
    const auto found = VT_TRY(conn.query_all(
        "SELECT m.name, f.\"from\", f.\"table\", COALESCE(f.\"to\", '') FROM sqlite_master m "
        "JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND "
        "(SELECT count(*) FROM pragma_foreign_key_list(m.name) g WHERE g.id = f.id) = 1",
        [](const Row& r) -> Result<Found> {
            return Found{VT_TRY(r.text(0)), VT_TRY(r.text(1)), VT_TRY(r.text(2)), VT_TRY(r.text(3))};
        }));
    std::vector<Reference> out;
    for (const auto& f : found) {
        const auto* k = keyed(f.parent);
        if (k == nullptr || (!f.to.empty() && f.to != k->column)) continue;
        out.push_back({f.table, f.column, f.parent, true});
    }
    for (const auto& [table, column, parent] : {std::tuple{"after_call_runs", "agent_id", "agents"},
                                                std::tuple{"after_call_steps", "server_id", "mcp_servers"}}) {
        if (VT_TRY(has_column(conn, table, column))) out.push_back({table, column, parent, false});
    }
    return out;
}

// A row whose key is not non-empty UTF-8 text.
struct DamagedKey {
    std::int64_t rowid = 0;
    bool blob = false;
    std::optional<std::string> bytes;  // none: NULL
};

Result<std::vector<DamagedKey>> damaged_keys(Conn& conn, const Keyed& k) {
    std::vector<DamagedKey> out;
    auto st = VT_TRY(conn.prepare(fmt::format("SELECT rowid, {} FROM {}", sql_name(k.column), sql_name(k.table))));
    while (VT_TRY(st.step())) {
        const Row r = st.row();
        const auto kind = r.storage(1);
        if (kind == StorageClass::null) {
            out.push_back({VT_TRY(r.i64(0)), false, std::nullopt});
            continue;
        }
        if (kind != StorageClass::text && kind != StorageClass::blob) {
            // A number: a column of text affinity never keeps one, but a table a tool rebuilt may.
            out.push_back({VT_TRY(r.i64(0)), false, std::nullopt});
            continue;
        }
        const auto raw = VT_TRY(r.blob(1));
        const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
        if (kind == StorageClass::text && !bytes.empty() && utf8::well_formed(bytes)) continue;
        out.push_back({VT_TRY(r.i64(0)), kind == StorageClass::blob, std::string(bytes)});
    }
    return out;
}

// A name a stored file may carry: 1..64 of [A-Za-z0-9_-], as every id this program makes is.
bool plain_name(std::string_view s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A value for the log: SQL's own quoting (X'..' for a BLOB), ill-formed bytes as U+FFFD, cut.
Result<std::string> shown_value(const Row& r, int i) {
    const auto raw = VT_TRY(r.blob(i));
    const std::string text = util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    return std::string(utf8::first_scalars(text, 60));
}

struct Counts {
    KeyRepair total;
    std::vector<std::string> tables;      // "calls 3"
    std::vector<std::string> moved;       // "call_turns.call_id 12"
    std::vector<std::string> restored;    // "call_turns.call_id 3"
    std::vector<std::string> dangling;    // one log line for each reference that has some
};

// One keyed table: decides each damaged key's new value, writes the old and new keys into
// temp.key_moves, sets the table's keys, and moves what points to them. Settings keys that cannot
// be set back stay.
Result<void> repair_keys(Conn& conn, const Keyed& k, const std::vector<Reference>& refs, Counts& counts) {
    const auto damaged = VT_TRY(damaged_keys(conn, k));
    if (damaged.empty()) return {};
    const std::string table = sql_name(k.table);
    const std::string key = sql_name(k.column);
    std::set<std::string> damaged_bytes;
    for (const auto& d : damaged) {
        if (d.bytes) damaged_bytes.insert(*d.bytes);
    }
    // Both prepared once: a start may meet thousands of damaged keys.
    auto holds = VT_TRY(conn.prepare(fmt::format("SELECT 1 FROM {} WHERE {} = ?1", table, key)));
    auto held = [&](const std::string& text) -> Result<bool> {
        VT_CHECK(holds.reset());
        VT_CHECK(holds.bind(1, text));
        return holds.step();
    };
    auto move = VT_TRY(conn.prepare(fmt::format(
        "INSERT INTO temp.key_moves (prowid, old, old_bytes, new) SELECT rowid, {0}, CAST({0} AS BLOB), ?2 FROM {1} "
        "WHERE rowid = ?1",
        key, table)));
    VT_CHECK(conn.exec("DELETE FROM temp.key_moves"));
    std::set<std::string> given;
    std::uint64_t restored = 0;
    std::uint64_t renewed = 0;
    std::uint64_t left = 0;
    for (const auto& d : damaged) {
        std::string next;
        if (d.blob && !d.bytes->empty() && utf8::well_formed(*d.bytes) &&
            (k.table != "documents" || plain_name(*d.bytes)) && !given.contains(*d.bytes) && !VT_TRY(held(*d.bytes))) {
            next = *d.bytes;
            ++restored;
        } else if (k.make == nullptr) {
            ++left;
            continue;
        } else {
            // A fresh id no row holds, none of the damaged keys' bytes (a row holding those is
            // moved by them below) and none given in this pass.
            do {
                next = k.make();
            } while (given.contains(next) || damaged_bytes.contains(next) || VT_TRY(held(next)));
            ++renewed;
        }
        given.insert(next);
        VT_CHECK(move.reset());
        VT_CHECK(move.bind_all(d.rowid, next));
        while (VT_TRY(move.step())) {
        }
    }
    VT_CHECK(holds.reset());
    counts.total.keys_restored += restored;
    counts.total.keys_renewed += renewed;
    counts.total.settings_unreadable += left;
    if (restored + renewed > 0) counts.tables.push_back(fmt::format("{} {}", k.table, restored + renewed));
    if (restored + renewed == 0) return {};

    VT_CHECK(conn.execute(fmt::format("UPDATE {0} SET {1} = (SELECT m.new FROM temp.key_moves m WHERE m.prowid = {0}.rowid) "
                                      "WHERE rowid IN (SELECT prowid FROM temp.key_moves)",
                                      table, key)));
    for (const auto& ref : refs) {
        if (ref.parent != k.table) continue;
        const std::string t = sql_name(ref.table);
        const std::string c = sql_name(ref.column);
        // The exact stored value: the rows that were written with the damaged key.
        auto moved = VT_TRY(conn.execute(fmt::format(
            "UPDATE OR IGNORE {0} SET {1} = (SELECT m.new FROM temp.key_moves m WHERE m.old = {0}.{1}) "
            "WHERE {1} IN (SELECT old FROM temp.key_moves)",
            t, c)));
        // The same bytes as another type (the text or the BLOB of them), naming no row: the parent
        // alone was damaged. Where two damaged keys share the bytes (a BLOB and a text that is
        // not UTF-8), the first row takes them. Both forms are looked up in the column's index.
        moved += VT_TRY(conn.execute(fmt::format(
            "UPDATE OR IGNORE {0} SET {1} = (SELECT m.new FROM temp.key_moves m WHERE m.old_bytes = CAST({0}.{1} AS BLOB) "
            "ORDER BY m.prowid LIMIT 1) WHERE {1} IN (SELECT CAST(old_bytes AS TEXT) FROM temp.key_moves UNION ALL "
            "SELECT old_bytes FROM temp.key_moves) AND NOT EXISTS (SELECT 1 FROM {2} p WHERE p.{3} = {0}.{1})",
            t, c, table, key)));
        if (moved > 0) {
            counts.total.references_moved += static_cast<std::uint64_t>(moved);
            counts.moved.push_back(fmt::format("{}.{} {}", ref.table, ref.column, moved));
        }
    }
    return {};
}

// One reference: a BLOB whose bytes name a row is set back to that row's key; the values of a
// foreign key that name no row are counted and named in the log.
Result<void> repair_reference(Conn& conn, const Reference& ref, Counts& counts) {
    const auto* k = keyed(ref.parent);
    const std::string t = sql_name(ref.table);
    const std::string c = sql_name(ref.column);
    const std::string p = sql_name(ref.parent);
    const std::string key = sql_name(k->column);
    // `>= X''` holds for BLOBs alone (every BLOB sorts after every text) and lets the column's
    // index, where it has one, give them without reading the other rows.
    const auto restored = VT_TRY(conn.execute(
        fmt::format("UPDATE OR IGNORE {0} SET {1} = CAST({1} AS TEXT) WHERE {1} >= X'' AND "
                    "EXISTS (SELECT 1 FROM {2} p WHERE p.{3} = CAST({0}.{1} AS TEXT))",
                    t, c, p, key)));
    if (restored > 0) {
        counts.total.references_restored += static_cast<std::uint64_t>(restored);
        counts.restored.push_back(fmt::format("{}.{} {}", ref.table, ref.column, restored));
    }
    if (!ref.checked) return {};
    // The values no row holds, as a merge of the two columns in their indexes' order (a lookup of
    // each child's value would cost a descent of the parent's index for each of its rows).
    const auto examples = VT_TRY(conn.query_all(
        fmt::format("SELECT quote(v) FROM (SELECT {1} AS v FROM {0} WHERE {1} IS NOT NULL EXCEPT SELECT {3} FROM {2} "
                    "ORDER BY 1) LIMIT 3",
                    t, c, p, key),
        [](const Row& r) { return shown_value(r, 0); }));
    if (examples.empty()) return {};
    const auto rows = count_value(VT_TRY(conn.query_i64(
        fmt::format("SELECT count(*) FROM {0} WHERE {1} IS NOT NULL AND NOT EXISTS (SELECT 1 FROM {2} p WHERE p.{3} = {0}.{1})",
                    t, c, p, key))));
    counts.total.dangling += rows;
    counts.dangling.push_back(fmt::format("db: {} rânduri din {} trimit prin {} la rânduri care nu există în {} (de exemplu {}); "
                                          "rămân cum sunt",
                                          rows, ref.table, ref.column, ref.parent, fmt::join(examples, ", ")));
    return {};
}

Result<bool> table_exists(Conn& conn, std::string_view table) {
    return VT_TRY(conn.query_i64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", table)) > 0;
}

Result<Counts> repair_all(Conn& conn) {
    Counts counts;
    const auto refs = VT_TRY(references(conn));
    VT_CHECK(conn.exec("DROP TABLE IF EXISTS temp.key_moves;\n"
                       "CREATE TEMP TABLE key_moves (prowid INTEGER PRIMARY KEY, old, old_bytes BLOB, new TEXT NOT NULL);\n"
                       "CREATE INDEX temp.key_moves_old ON key_moves(old);\n"
                       "CREATE INDEX temp.key_moves_bytes ON key_moves(old_bytes, prowid);"));
    for (const auto& k : KEYED) {
        if (!VT_TRY(table_exists(conn, k.table))) continue;
        VT_CHECK(repair_keys(conn, k, refs, counts));
    }
    VT_CHECK(conn.exec("DROP TABLE temp.key_moves"));
    for (const auto& ref : refs) VT_CHECK(repair_reference(conn, ref, counts));
    return counts;
}

}  // namespace

Result<KeyRepair> repair_damaged_keys(Conn& conn) {
    conn.assert_no_transaction();
    // Foreign keys are off while keys move (a parent and its children cannot change in one
    // statement) and on again after, whatever happened; they can only change outside a
    // transaction.
    const bool fk_was_on = VT_TRY(conn.pragma_i64("foreign_keys")) != 0;
    VT_CHECK(conn.exec("PRAGMA foreign_keys = OFF"));
    auto done = [&]() -> Result<Counts> {
        VT_CHECK(conn.exec("BEGIN IMMEDIATE"));
        auto work = [&]() -> Result<Counts> {
            auto counts = VT_TRY(repair_all(conn));
            VT_CHECK(conn.exec("COMMIT"));
            return counts;
        }();
        if (!work) conn.rollback_quietly();
        return work;
    }();
    if (fk_was_on) VT_CHECK(conn.exec("PRAGMA foreign_keys = ON"));
    if (!done) return fail(std::move(done).error());
    const auto& t = done->total;
    if (t.keys_restored + t.keys_renewed > 0) {
        log().warn("db: {} rânduri aveau cheia deteriorată ({}): {} și-au primit-o înapoi din octeții ei, {} au primit una "
                   "nouă; {} trimiteri le-au urmat ({})",
                   t.keys_restored + t.keys_renewed, fmt::join(done->tables, ", "), t.keys_restored, t.keys_renewed,
                   t.references_moved, fmt::join(done->moved, ", "));
    }
    if (t.references_restored > 0) {
        log().warn("db: {} trimiteri deteriorate numeau un rând care există și trimit din nou la el ({})", t.references_restored,
                   fmt::join(done->restored, ", "));
    }
    for (const auto& line : done->dangling) log().warn("{}", line);
    if (t.settings_unreadable > 0) {
        log().warn("db: {} setări au cheia deteriorată și nu se pot citi; rămân cum sunt", t.settings_unreadable);
    }
    return t;
}

}  // namespace vortell::db
