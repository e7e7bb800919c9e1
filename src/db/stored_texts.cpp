#include "db/stored_texts.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/phrase.h"

namespace vortell::db::stored_texts {
namespace {

// A string of a JSON value made what this version keeps; whether it changed.
bool bound_string(json::Ordered& v) {
    if (!v.is_string()) return false;
    const auto& now = v.get_ref<const std::string&>();
    std::string kept = i18n::bounded_stored(now);
    if (kept == now) return false;
    v = std::move(kept);
    return true;
}

bool bound_member(json::Ordered& object, std::string_view name) {
    if (!object.is_object()) return false;
    const auto it = object.find(name);
    return it != object.end() && bound_string(*it);
}

}  // namespace

std::optional<std::string> bounded(const Place& place, std::string_view value) {
    if (place.shape == Shape::text) {
        std::string kept = i18n::bounded_stored(value);
        if (kept == value) return std::nullopt;
        return kept;
    }
    auto parsed = json::parse_ordered(value);
    if (!parsed) return std::nullopt;
    json::Ordered& v = *parsed;
    bool changed = false;
    switch (place.shape) {
        case Shape::text: break;
        case Shape::member: changed = bound_member(v, place.member); break;
        case Shape::list:
            if (v.is_array()) {
                for (auto& e : v) changed = bound_string(e) || changed;
            }
            break;
        case Shape::list_member:
            if (v.is_object()) {
                if (const auto list = v.find(place.member); list != v.end() && list->is_array()) {
                    for (auto& e : *list) changed = bound_member(e, place.inner) || changed;
                }
            }
            break;
    }
    if (!changed) return std::nullopt;
    return json::dump(v);
}

Result<void> bound_all(Conn& conn) {
    conn.assert_in_transaction();
    for (const Place& p : PLACES) {
        // A form begins with the record separator, which JSON writes as "\u001e"; a text without
        // one needs the pass only when it is longer than a sentence may be.
        const std::string sql = fmt::format(
            "SELECT rowid, \"{1}\" FROM \"{0}\" WHERE typeof(\"{1}\") = 'text' AND (instr(\"{1}\", char(30)) > 0 OR "
            "instr(lower(\"{1}\"), '\\u001e') > 0 OR length(\"{1}\") > {2}){3}",
            p.table, p.column, i18n::kMaxStoredChars, p.only_role.empty() ? "" : " AND role = ?1");
        struct Change {
            std::int64_t rowid;
            std::string value;
        };
        std::vector<Change> changes;
        auto st = VT_TRY(conn.prepare(sql));
        if (!p.only_role.empty()) VT_CHECK(st.bind(1, p.only_role));
        while (VT_TRY(st.step())) {
            const auto row = st.row();
            const auto text = VT_TRY(row.text(1));
            if (auto kept = bounded(p, text)) changes.push_back({VT_TRY(row.i64(0)), std::move(*kept)});
        }
        if (changes.empty()) continue;
        const std::string update = fmt::format("UPDATE \"{}\" SET \"{}\" = ?2 WHERE rowid = ?1", p.table, p.column);
        for (const auto& c : changes) VT_CHECK(conn.execute(update, c.rowid, c.value));
    }
    return {};
}

}  // namespace vortell::db::stored_texts
