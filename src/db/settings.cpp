#include "db/settings.h"

#include <algorithm>
#include <map>
#include <vector>

#include "db/cells.h"

namespace vortell::db::settings {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

bool readable(const json::Value& object) { return json::read<models::Settings>(object).has_value(); }

// Writes a value through the in-memory form, so that objects inside it have their members in
// byte order of their names.
Result<std::string> dump(const json::Value& v) {
    try {
        return json::dump(v);
    } catch (const std::exception& e) {
        return fail(AppError::json(e.what()));
    }
}

}  // namespace

namespace {

// The JSON a field of the record takes when its stored value does not read: the privacy settings
// their safe value (numbers masked, calls not recorded, nothing deleted by age), every other one
// its default. A damaged value must never show more, keep more or delete more than the owner
// chose.
std::optional<json::Value> safe_value(std::string_view key) {
    if (key == "mask_numbers") return json::Value(true);
    if (key == "record_calls") return json::Value(false);
    if (key == "retention_days") return json::Value(0);
    if (key == "test_retention") return json::Value("keep");
    return std::nullopt;
}

bool is_field(std::string_view key) {
    return std::find(std::begin(models::kSettingsKeys), std::end(models::kSettingsKeys), key) != std::end(models::kSettingsKeys);
}

struct Read {
    models::Settings settings;
    std::vector<std::string> damaged;  // the fields whose stored values did not read
};

// The record from its stored fields (key -> its JSON, absent when the text is not JSON).
Result<Read> read_fields(const std::map<std::string, std::optional<json::Value>>& stored) {
    json::Value defaults;
    try {
        defaults = json::to_value(models::Settings{});
    } catch (const std::exception& e) {
        return fail(AppError::json(e.what()));
    }
    Read out;
    json::Value current = defaults;
    for (const auto& [key, value] : stored) {
        // Keyed settings of other modules share the table; only the record's own names count.
        if (!is_field(key)) continue;
        if (value) {
            json::Value candidate = defaults;
            candidate[key] = *value;
            if (readable(candidate)) {
                current[key] = *value;
                continue;
            }
        }
        out.damaged.push_back(key);
        if (auto safe = safe_value(key)) current[key] = *safe;
    }
    out.settings = VT_TRY(json::to_result(json::read<models::Settings>(current)));
    return out;
}

}  // namespace

Result<models::Settings> load(Conn& conn) {
    std::map<std::string, std::optional<json::Value>> stored;
    auto st = VT_TRY(conn.prepare("SELECT key, value FROM settings"));
    while (VT_TRY(st.step())) {
        const Row row = st.row();
        auto key = key_text(row, 0);
        // Damage (not JSON, not text) is logged once per process by the cell's read.
        auto value = Cells(row, "settings", key).value(1);
        stored.emplace(std::move(key), std::move(value));
    }
    auto read = VT_TRY(read_fields(stored));
    // JSON that is not the field's value, logged once per process too (a value not JSON already
    // was, by its read above, under the same row and column).
    for (const auto& key : read.damaged) report_damage("settings", key, "value", Damage::wrong_shape);
    return std::move(read.settings);
}

std::vector<std::string> repair_fields(std::map<std::string, std::string>& stored) {
    std::map<std::string, std::optional<json::Value>> parsed;
    for (const auto& [key, text] : stored) {
        if (!is_field(key)) continue;
        auto v = json::parse(text);
        parsed.emplace(key, v ? std::optional<json::Value>(std::move(*v)) : std::nullopt);
    }
    auto read = read_fields(parsed);
    if (!read) return {};
    json::Value whole;
    try {
        whole = json::to_value(read->settings);
    } catch (const std::exception&) {
        return {};
    }
    for (const auto& key : read->damaged) {
        if (auto text = dump(whole[key])) stored[key] = std::move(*text);
    }
    return std::move(read->damaged);
}

Result<void> save(Conn& conn, const models::Settings& s) {
    json::Value object;
    try {
        object = json::to_value(s);
    } catch (const std::exception& e) {
        return fail(AppError::json(e.what()));
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (auto it = object.begin(); it != object.end(); ++it) {
        rows.emplace_back(it.key(), VT_TRY(dump(it.value())));
    }

    const bool own_tx = conn.autocommit();
    if (own_tx) VT_CHECK(conn.exec("BEGIN DEFERRED"));
    auto write = [&]() -> Result<void> {
        auto st = VT_TRY(conn.prepare(kUpsert));
        for (const auto& [key, text] : rows) {
            VT_CHECK(st.bind_all(key, text));
            while (VT_TRY(st.step())) {
            }
            VT_CHECK(st.reset());
        }
        if (own_tx) VT_CHECK(conn.exec("COMMIT"));
        return {};
    }();
    if (!write && own_tx) conn.rollback_quietly();
    return write;
}

Result<models::Settings> apply_patch(const models::Settings& current, const models::SettingsPatch& patch) {
    return models::apply_settings_patch(current, patch);
}

bool valid_http_url(std::string_view text) { return models::valid_http_url(text); }

Result<bool> has_key(Conn& conn, std::string_view key) {
    return VT_TRY(conn.query_i64("SELECT count(*) FROM settings WHERE key = ?1", key)) > 0;
}

Result<std::optional<std::string>> get_raw_text(Conn& conn, std::string_view key) {
    // A value that is not text reads as no row; one that is not UTF-8 with U+FFFD (db/cells.h).
    auto found = VT_TRY(conn.query_opt(
        "SELECT value FROM settings WHERE key = ?1",
        [&](const Row& r) -> Result<std::optional<std::string>> { return Cells(r, "settings", key).opt_text(0); }, key));
    return found ? std::move(*found) : std::nullopt;
}

Result<std::optional<RawValue>> get_raw_value(Conn& conn, std::string_view key) {
    return conn.query_opt(
        "SELECT value, CAST(value AS BLOB) FROM settings WHERE key = ?1",
        [](const Row& r) -> Result<RawValue> {
            RawValue v{.storage = r.storage(0), .bytes = {}};
            if (v.storage != StorageClass::null) {
                auto bytes = VT_TRY(r.blob(1));
                v.bytes.assign(bytes.begin(), bytes.end());
            }
            return v;
        },
        key);
}

Result<void> set_raw_text(Conn& conn, std::string_view key, const std::optional<std::string>& json_text) {
    if (key.find('.') == std::string_view::npos) {
        // A module's private key without its module name could shadow a field of the record.
        return fail(AppError::make(ErrorCode::internal, "cheile private ale modulelor au forma `modul.cheie`"));
    }
    if (!json_text) {
        VT_CHECK(conn.execute("DELETE FROM settings WHERE key = ?1", key));
        return {};
    }
    VT_CHECK(conn.execute(kUpsert, key, *json_text));
    return {};
}

}  // namespace vortell::db::settings
