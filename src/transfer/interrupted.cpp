/*
 * Turns the record of what an import still owed into one JSON value in a settings row, and back
 * into to-dos when asked. Writing replaces the row whole; reading fetches it together with the
 * tables the account labels need, then parses and builds the texts once the database work has
 * ended. A row that fails the shape check is deleted through the same function that serves a
 * dismissal.
 */
#include "transfer/interrupted.h"

#include "core/json.h"
#include "db/settings.h"
#include "transfer/bundle.h"
#include "transfer/log_impl.h"
#include "transfer/preview.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace {

json::Value interrupted_json(const Interrupted& what) {
    // Starts as an array, not a null value, so that with no documents the field is written as []
    // and passes the is_array check on reading.
    json::Value documents = json::Value::array();
    for (const auto& d : what.documents) documents.push_back(json::Value{{"name", d.name}, {"error", d.error}});
    return json::Value{{"backup", what.backup}, {"keys", what.keys}, {"documents", std::move(documents)}};
}

// All or nothing: one missing field or one element of the wrong type gives nullopt, never a
// shortened list. Unknown extra fields are ignored.
std::optional<Interrupted> interrupted_from_json(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    Interrupted out;
    const auto backup = v.find("backup");
    const auto keys = v.find("keys");
    const auto documents = v.find("documents");
    if (backup == v.end() || !backup->is_string() || keys == v.end() || !keys->is_array() || documents == v.end() ||
        !documents->is_array()) {
        return std::nullopt;
    }
    out.backup = backup->get<std::string>();
    for (const auto& k : *keys) {
        if (!k.is_string()) return std::nullopt;
        out.keys.push_back(k.get<std::string>());
    }
    for (const auto& d : *documents) {
        if (!d.is_object() || !d.contains("name") || !d["name"].is_string() || !d.contains("error") ||
            !d["error"].is_string()) {
            return std::nullopt;
        }
        out.documents.push_back({d["name"].get<std::string>(), d["error"].get<std::string>()});
    }
    return out;
}

}  // namespace

Result<void> keep_interrupted(db::Conn& c, const Interrupted& what) {
    VT_CHECK(c.execute("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                       "value = excluded.value",
                       std::string(INTERRUPTED_SETTING), json::dump(interrupted_json(what))));
    return {};
}

Result<void> keep_interrupted(db::Db& db, const Interrupted& what) {
    return db.with([&](db::Conn& c) { return keep_interrupted(c, what); });
}

Result<std::optional<InterruptedImport>> interrupted_import(db::Db& db, const std::filesystem::path& data_dir) {
    // The accounts' labels name what the database holds now (the import's rows, committed).
    Bundle here;
    std::optional<std::string> raw;
    VT_CHECK(db.with([&](db::Conn& c) -> Result<void> {
        raw = VT_TRY(db::settings::get_raw_text(c, INTERRUPTED_SETTING));
        if (!raw) return {};
        // Dumped in the same database work as the setting, and only when there is one, so the
        // usual case of nothing kept costs a single lookup.
        for (const char* table : {"agents", "sip_accounts", "mcp_servers"}) here.tables[table] = VT_TRY(dump(c, table));
        return {};
    }));
    // Absent is told apart from unreadable here: only the latter is logged and deleted below.
    if (!raw) return std::optional<InterruptedImport>{};
    const auto parsed = json::parse(*raw);
    const auto kept = parsed ? interrupted_from_json(*parsed) : std::nullopt;
    if (!kept) {
        logger().error("import: lista lucrurilor rămase de la un import întrerupt nu poate fi citită; o șterg");
        // A failed delete is returned as the error, not as none.
        VT_CHECK(dismiss_interrupted(db));
        return std::optional<InterruptedImport>{};
    }
    InterruptedImport out;
    // With an empty name the path would be the data folder itself, so backup_dir is left unset.
    if (!kept->backup.empty()) out.backup_dir = (data_dir / kept->backup).string();
    for (const auto& account : kept->keys) {
        out.todo.push_back({TransferTodoKind::key, i18n::format(texts::todo_key, account_label(account, here)), std::nullopt});
    }
    for (const auto& d : kept->documents) {
        out.todo.push_back({TransferTodoKind::document, i18n::format(texts::todo_document, d.name, d.error), std::nullopt});
    }
    return std::optional<InterruptedImport>{std::move(out)};
}

Result<void> dismiss_interrupted(db::Db& db) {
    return db.with([](db::Conn& c) -> Result<void> {
        // Matching no row is no error in SQL, so dismissing twice succeeds.
        VT_CHECK(c.execute("DELETE FROM settings WHERE key = ?1", std::string(INTERRUPTED_SETTING)));
        return {};
    });
}

}  // namespace vortell::transfer
