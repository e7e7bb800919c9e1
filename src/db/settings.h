// The settings store: the `Settings` record kept one row per field in the key/value table
// `settings`, and the keyed settings of single subsystems kept in the same table under keys of
// the form module, dot, name ("retention.tests_since", "secrets.index", ...).
//
// Every function that takes a connection runs inside the caller's `Db::with` (db/db.h).
//
// Rows of the record: the key is the field's JSON name, the value its compact JSON text (objects
// inside it, such as price rates, with their members in byte order of their names). A missing
// row means the field takes its default. Loading never fails on a stored value it cannot use:
// each such field falls back, field by field, to its default, or for a privacy setting to its
// safe value (`mask_numbers` on, `record_calls` off, `retention_days` 0 and `test_retention`
// "keep": nothing shown, kept or deleted that the owner did not choose); each is logged once per
// process, and nothing is written back.
//
// Keyed settings: `get_raw` treats a missing row and a text that does not read as the requested
// type alike (absent); `set_raw` refuses a key without a dot before any statement runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/encoding.h"
#include "db/sqlite.h"
#include "models/settings.h"

namespace vortell::db::settings {

Result<models::Settings> load(Conn& conn);
// Settings rows (key -> stored text) brought to what `load` reads: every field of the record whose
// text does not read becomes the JSON of the value read in its place; other keys are left alone.
// Gives the fields replaced. For a backup, which carries no damage on.
std::vector<std::string> repair_fields(std::map<std::string, std::string>& stored);
// Writes all 22 rows, all or nothing: in a transaction of its own, or inside the caller's when
// one is already open.
Result<void> save(Conn& conn, const models::Settings& settings);
// Checks a patch against the current record and returns the changed copy (no storage).
Result<models::Settings> apply_patch(const models::Settings& current, const models::SettingsPatch& patch);
bool valid_http_url(std::string_view text);
Result<bool> has_key(Conn& conn, std::string_view key);

// ---- keyed settings -----------------------------------------------------------------------------

// The stored text of a key, or nothing when there is no row.
Result<std::optional<std::string>> get_raw_text(Conn& conn, std::string_view key);
// A key's stored value as it is, whatever its storage type: the type, and the bytes SQLite gives
// for it (a text's or a blob's own bytes, a number's decimal form, nothing for NULL). Nothing when
// there is no row. For a value whose loss would cost more than a refusal (the folder's identity):
// a BLOB holding the right bytes is still that value, a damaged one is told from a missing one.
struct RawValue {
    StorageClass storage = StorageClass::null;
    std::string bytes;
};
Result<std::optional<RawValue>> get_raw_value(Conn& conn, std::string_view key);
// Deletes the key when `json_text` is absent, else inserts or replaces it. Refuses a key without
// a dot (code internal, Romanian only).
Result<void> set_raw_text(Conn& conn, std::string_view key, const std::optional<std::string>& json_text);

template <class T>
Result<std::optional<T>> get_raw(Conn& conn, std::string_view key) {
    auto text = VT_TRY(get_raw_text(conn, key));
    if (!text) return std::optional<T>{};
    auto value = json::parse(*text);
    if (!value) return std::optional<T>{};
    auto typed = json::read<T>(*value);
    if (!typed) return std::optional<T>{};
    return std::optional<T>(std::move(*typed));
}

template <class T>
Result<void> set_raw(Conn& conn, std::string_view key, const std::optional<T>& value) {
    if (!value) return set_raw_text(conn, key, std::nullopt);
    // The key is checked before the value is even written.
    if (key.find('.') == std::string_view::npos) return set_raw_text(conn, key, std::nullopt);
    auto text = VT_TRY(to_json(*value));
    return set_raw_text(conn, key, text);
}

template <class T>
Result<void> set_raw(Conn& conn, std::string_view key, const T& value) {
    return set_raw(conn, key, std::optional<T>(value));
}

inline Result<void> delete_raw(Conn& conn, std::string_view key) {
    return set_raw_text(conn, key, std::nullopt);
}

}  // namespace vortell::db::settings
