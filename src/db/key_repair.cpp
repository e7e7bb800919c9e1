#include "db/key_repair.h"

#include <string>
#include <vector>

#include "core/utf8.h"
#include "core/util.h"
#include "db/log.h"

namespace vortell::db {
namespace {

struct Pointer {
    std::string table;
    std::string column;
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

// Every column that points to `parent`'s id.
Result<std::vector<Pointer>> pointers_to(Conn& conn, std::string_view parent) {
    auto found = VT_TRY(conn.query_all(
        "SELECT m.name, f.\"from\" FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f "
        "WHERE m.type = 'table' AND f.\"table\" = ?1 AND (f.\"to\" = 'id' OR f.\"to\" IS NULL)",
        [](const Row& r) -> Result<Pointer> { return Pointer{VT_TRY(r.text(0)), VT_TRY(r.text(1))}; },
        parent));
    // The after-call runs keep the agent that ran them without a foreign key: the run outlives
    // the agent's deletion.
    if (parent == "agents") {
        const auto has = VT_TRY(conn.query_i64(
            "SELECT count(*) FROM pragma_table_info('after_call_runs') WHERE name = 'agent_id'"));
        if (has > 0) found.push_back({"after_call_runs", "agent_id"});
    }
    return found;
}

// The rowids of the rows whose id is not non-empty UTF-8 text.
Result<std::vector<std::int64_t>> damaged_rows(Conn& conn, std::string_view table) {
    struct Key {
        std::int64_t rowid;
        bool damaged;
    };
    auto keys = VT_TRY(conn.query_all(
        "SELECT rowid, typeof(id) = 'text', CAST(id AS BLOB) FROM " + sql_name(table),
        [](const Row& r) -> Result<Key> {
            const auto rowid = VT_TRY(r.i64(0));
            if (!VT_TRY(r.boolean(1))) return Key{rowid, true};
            const auto bytes = VT_TRY(r.blob(2));
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return Key{rowid, text.empty() || !utf8::well_formed(text)};
        }));
    std::vector<std::int64_t> out;
    for (const auto& k : keys) {
        if (k.damaged) out.push_back(k.rowid);
    }
    return out;
}

// Gives each damaged row of `table` a fresh id from `make_id` and moves what points to it.
Result<std::uint64_t> repair_table(Conn& conn, std::string_view table, std::string (*make_id)()) {
    const auto rows = VT_TRY(damaged_rows(conn, table));
    if (rows.empty()) return 0;
    const auto pointers = VT_TRY(pointers_to(conn, table));
    const std::string parent = sql_name(table);
    for (const auto rowid : rows) {
        // A fresh id no row holds, this pass's earlier ones included (they are written by now).
        std::string id;
        do {
            id = make_id();
        } while (VT_TRY(conn.query_i64("SELECT count(*) FROM " + parent + " WHERE id = ?1", id)) > 0);
        for (const auto& p : pointers) {
            const std::string t = sql_name(p.table);
            const std::string c = sql_name(p.column);
            const std::string old = "(SELECT id FROM " + parent + " WHERE rowid = ?2)";
            VT_CHECK(conn.execute("UPDATE " + t + " SET " + c + " = ?1 WHERE " + c + " = " + old, id, rowid));
            // The same bytes as another type: the parent alone was damaged. Such a row belongs to
            // no other parent, and one that would clash with a row already moved stays where it
            // is rather than replace it.
            VT_CHECK(conn.execute("UPDATE OR IGNORE " + t + " SET " + c + " = ?1 WHERE " + c +
                                      " IS NOT NULL AND CAST(" + c + " AS BLOB) = (SELECT CAST(id AS BLOB) FROM " +
                                      parent + " WHERE rowid = ?2) AND NOT EXISTS (SELECT 1 FROM " + parent +
                                      " q WHERE q.id = " + t + "." + c + ")",
                                  id, rowid));
        }
        VT_CHECK(conn.execute("UPDATE " + parent + " SET id = ?1 WHERE rowid = ?2", id, rowid));
    }
    return rows.size();
}

std::string call_id() { return util::short_id(); }
std::string agent_id() { return util::new_uuid(); }

}  // namespace

Result<KeyRepair> repair_damaged_keys(Conn& conn) {
    conn.assert_no_transaction();
    // Foreign keys are off while ids move (a parent and its children cannot change in one
    // statement) and on again after, whatever happened; they can only change outside a
    // transaction.
    const bool fk_was_on = VT_TRY(conn.pragma_i64("foreign_keys")) != 0;
    VT_CHECK(conn.exec("PRAGMA foreign_keys = OFF"));
    auto done = [&]() -> Result<KeyRepair> {
        VT_CHECK(conn.exec("BEGIN IMMEDIATE"));
        KeyRepair out;
        auto work = [&]() -> Result<void> {
            out.agents = VT_TRY(repair_table(conn, "agents", agent_id));
            out.calls = VT_TRY(repair_table(conn, "calls", call_id));
            return conn.exec("COMMIT");
        }();
        if (!work) {
            conn.rollback_quietly();
            return fail(std::move(work).error());
        }
        return out;
    }();
    if (fk_was_on) VT_CHECK(conn.exec("PRAGMA foreign_keys = ON"));
    if (done && (done->calls > 0 || done->agents > 0)) {
        log().warn("db: {} apeluri și {} agenți aveau cheia deteriorată; au primit chei noi, cu tot ce ține de ele",
                   done->calls, done->agents);
    }
    return done;
}

}  // namespace vortell::db
