#include "db/stored_texts.h"

#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/phrase.h"

namespace vortell::db::stored_texts {
namespace {

// What a text of a place becomes; none when it stays as it is.
using Change = std::function<std::optional<std::string>(std::string_view)>;

// A string of a JSON value passed through `change`; whether it changed.
bool change_string(json::Ordered& v, const Change& change) {
    if (!v.is_string()) return false;
    auto kept = change(v.get_ref<const std::string&>());
    if (!kept) return false;
    v = std::move(*kept);
    return true;
}

bool change_member(json::Ordered& object, std::string_view name, const Change& change) {
    if (!object.is_object()) return false;
    const auto it = object.find(name);
    return it != object.end() && change_string(*it, change);
}

// The value of the place with each of its texts passed through `change`; none when none changed.
std::optional<std::string> changed(const Place& place, std::string_view value, const Change& change) {
    if (place.shape == Shape::text) return change(value);
    auto parsed = json::parse_ordered(value);
    if (!parsed) return std::nullopt;
    json::Ordered& v = *parsed;
    bool any = false;
    switch (place.shape) {
        case Shape::text: break;
        case Shape::member: any = change_member(v, place.member, change); break;
        case Shape::list:
            if (v.is_array()) {
                for (auto& e : v) any = change_string(e, change) || any;
            }
            break;
        case Shape::list_member:
            if (v.is_object()) {
                if (const auto list = v.find(place.member); list != v.end() && list->is_array()) {
                    for (auto& e : *list) any = change_member(e, place.inner, change) || any;
                }
            }
            break;
        case Shape::each_member:
            if (v.is_array()) {
                for (auto& e : v) any = change_member(e, place.member, change) || any;
            }
            break;
    }
    if (!any) return std::nullopt;
    return json::dump(v);
}

std::optional<std::string> if_changed(std::string kept, std::string_view now) {
    if (kept == now) return std::nullopt;
    return kept;
}

// Runs `change` over the places `which` picks, on the rows whose column passes the SQL condition
// `filter` ({0} the table, {1} the column).
Result<void> change_all(Conn& conn, const std::function<bool(const Place&)>& which, std::string_view filter,
                        const std::function<std::optional<std::string>(const Place&, std::string_view)>& change) {
    conn.assert_in_transaction();
    for (const Place& p : PLACES) {
        if (!which(p)) continue;
        const std::string sql = fmt::format("SELECT rowid, \"{1}\" FROM \"{0}\" WHERE typeof(\"{1}\") = 'text' AND ({2}){3}",
                                            p.table, p.column, fmt::format(fmt::runtime(filter), p.table, p.column),
                                            p.only_role.empty() ? "" : " AND role = ?1");
        struct Update {
            std::int64_t rowid;
            std::string value;
        };
        std::vector<Update> updates;
        auto st = VT_TRY(conn.prepare(sql));
        if (!p.only_role.empty()) VT_CHECK(st.bind(1, p.only_role));
        while (VT_TRY(st.step())) {
            const auto row = st.row();
            const auto text = VT_TRY(row.text(1));
            if (auto kept = change(p, text)) updates.push_back({VT_TRY(row.i64(0)), std::move(*kept)});
        }
        if (updates.empty()) continue;
        const std::string update = fmt::format("UPDATE \"{}\" SET \"{}\" = ?2 WHERE rowid = ?1", p.table, p.column);
        for (const auto& u : updates) VT_CHECK(conn.execute(update, u.rowid, u.value));
    }
    return {};
}

// A record separator in the column: as the text itself, or written by JSON as "\u001e".
constexpr std::string_view kHoldsSeparator = "instr(\"{1}\", char(30)) > 0 OR instr(lower(\"{1}\"), '\\u001e') > 0";

}  // namespace

std::optional<std::string> bounded(const Place& place, std::string_view value) {
    return changed(place, value, [&](std::string_view now) {
        // A place of anyone's words keeps them whole; a form there is still made this version's.
        if (place.max_chars == 0 && !i18n::is_stored_phrase(now)) return std::optional<std::string>();
        const std::size_t max = place.max_chars == 0 ? std::numeric_limits<std::size_t>::max() : place.max_chars;
        return if_changed(i18n::bounded_stored(now, max), now);
    });
}

std::optional<std::string> as_words(const Place& place, std::string_view value) {
    return changed(place, value, [](std::string_view now) { return if_changed(i18n::kept_as_written(now), now); });
}

Result<void> bound_all(Conn& conn) {
    // A text without a separator needs the pass only when it is longer than a sentence may be.
    return change_all(
        conn, [](const Place& p) { return p.since <= 25; },
        fmt::format("{} OR length(\"{{1}}\") > {}", kHoldsSeparator, i18n::kMaxStoredChars), bounded);
}

Result<void> bound_every(Conn& conn) {
    return change_all(
        conn, [](const Place&) { return true; },
        fmt::format("{} OR length(\"{{1}}\") > {}", kHoldsSeparator, i18n::kMaxStoredChars), bounded);
}

Result<void> keep_words(Conn& conn) {
    return change_all(
        conn, [](const Place& p) { return p.since == 26; }, kHoldsSeparator, as_words);
}

}  // namespace vortell::db::stored_texts
