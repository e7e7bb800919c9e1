#include "transfer/repair.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/db.h"
#include "db/migrations.h"
#include "db/shapes.h"
#include "db/text_bounds.h"
#include "transfer/log_impl.h"
#include "transfer/texts.h"

namespace vortell::transfer {
namespace {

constexpr std::size_t kNamedRows = 10;
// A key or a name as a sentence shows it: a damaged one may be of any length.
constexpr std::size_t kLabelChars = 80;

bool is_call_part(std::string_view table) {
    return table == "call_turns" || table == "after_call_runs" || table == "after_call_steps" || table == "after_call_rounds";
}

// The row's identity for the log: its id, or its call's id (never a phone number or a name).
std::string log_key(std::string_view table, const Row& row) {
    return db::text_bounds::cut(text_of(row, is_call_part(table) ? "call_id" : "id"), kLabelChars);
}

std::string label_of(std::string_view table, const Row& row) {
    std::string_view member = "id";
    if (is_call_part(table)) member = "call_id";
    if (table == "agents" || table == "documents" || table == "knowledge_folders") member = "name";
    if (table == "numbers") member = "e164";
    if (table == "sip_accounts") member = "label";
    if (table == "mcp_servers") member = "prefix";
    return db::text_bounds::cut(text_of(row, member), kLabelChars);
}

std::string noun(std::string_view table) {
    if (table == "calls") return texts::row_call.str();
    if (table == "call_turns") return texts::row_transcript.str();
    if (table.starts_with("after_call_")) return texts::row_after_call.str();
    if (table == "agents") return texts::row_agent.str();
    if (table == "numbers") return texts::row_number.str();
    if (table == "mcp_servers") return texts::row_mcp_server.str();
    if (table == "sip_accounts") return texts::row_sip_account.str();
    if (table == "documents") return texts::row_document.str();
    if (table == "knowledge_folders") return texts::row_folder.str();
    return i18n::format(texts::row_of_table, table);
}

bool has_key(std::string_view table, const Row& row) {
    for (auto column : db::shapes::key_columns(table)) {
        auto it = row.find(column);
        if (it == row.end()) return false;
        const bool integer = column == "idx" || column == "run";
        if (integer ? !it->is_number_integer() : !it->is_string()) return false;
    }
    return true;
}

void add_once(std::vector<std::string>& list, std::string_view column) {
    if (std::find(list.begin(), list.end(), column) == list.end()) list.emplace_back(column);
}

// What the schema says of one column: whether it takes NULL, and the value it holds when a row
// leaves it out.
struct ColumnInfo {
    bool not_null = false;
    std::string type;  // "TEXT", "INTEGER", "REAL", "BLOB"
    json::Value fallback;
};
using Schema = std::map<std::string, std::map<std::string, ColumnInfo, std::less<>>, std::less<>>;

// The tables of this version's schema, read from a private database made at it.
Schema read_current_schema() {
    Schema out;
    auto conn = db::open_at_version(db::SCHEMA_VERSION);
    if (!conn) return out;
    auto tables = conn->query_all("SELECT name FROM sqlite_master WHERE type = 'table'", [](const db::Row& r) { return r.text(0); });
    if (!tables) return out;
    for (const auto& t : *tables) {
        auto st = conn->prepare(fmt::format("PRAGMA table_info(\"{}\")", t));
        if (!st) continue;
        auto& columns = out[t];
        while (st->step().value_or(false)) {
            const auto row = st->row();
            ColumnInfo info;
            info.type = row.text(2).value_or("");
            info.not_null = row.i64(3).value_or(0) != 0;
            // The default as SQL writes it: a quoted text, or a number.
            const std::string dflt = row.storage(4) == db::StorageClass::text ? row.text(4).value_or("") : "";
            if (dflt.size() >= 2 && dflt.front() == '\'' && dflt.back() == '\'') {
                info.fallback = dflt.substr(1, dflt.size() - 2);
            } else if (auto n = json::parse(dflt); n && n->is_number()) {
                info.fallback = *n;
            } else if (info.type == "INTEGER") {
                info.fallback = 0;
            } else if (info.type == "REAL") {
                info.fallback = 0.0;
            } else {
                info.fallback = "";
            }
            columns[row.text(1).value_or("")] = std::move(info);
        }
    }
    return out;
}

// The same for the whole run: made once (every migration on a private database, a good part of a
// second on a busy machine) by the first export or import that checks rows. One that could not be
// made is tried again next time.
const Schema& current_schema() {
    static std::mutex mu;
    static std::optional<Schema> kept;
    static const Schema none;
    std::lock_guard lock(mu);
    if (!kept) {
        auto read = read_current_schema();
        if (read.empty()) return none;
        kept = std::move(read);
    }
    return *kept;
}

// Whether a value is what the column keeps, as the database stores it: NULL where it takes NULL;
// in a text column a text (or a number, which it stores as its text); in a number column a
// number (or a text the database reads as one); a BLOB only where the schema keeps one.
bool of_kind(const ColumnInfo& c, const json::Value& v) {
    if (v.is_null()) return !c.not_null;
    if (c.type == "BLOB") return v.is_object() && v.contains("$blob");
    if (c.type == "INTEGER" || c.type == "REAL") {
        if (v.is_number() || v.is_boolean()) return true;
        if (!v.is_string()) return false;
        const auto n = json::parse(v.get_ref<const std::string&>());
        return n && n->is_number() && (c.type == "REAL" || n->is_number_integer());
    }
    return v.is_string() || v.is_number() || v.is_boolean();
}

// Brings one row's values to what this version keeps; what changed goes into `r`.
void repair_values(const Schema& schema, std::string_view table, Row& row, Repair& r) {
    if (const auto t = schema.find(table); t != schema.end()) {
        for (auto& [column, value] : row.items()) {
            const auto c = t->second.find(column);
            if (c == t->second.end() || of_kind(c->second, value)) continue;
            value = c->second.not_null ? c->second.fallback : json::Value(nullptr);
            add_once(r.damaged, column);
        }
    }
    for (const auto& c : db::shapes::COLUMNS) {
        if (c.table != table) continue;
        auto it = row.find(c.column);
        if (it == row.end()) continue;  // the table's default is written
        const auto absent = c.absent();
        if (it->is_null() && !absent) continue;
        if (it->is_string() && c.fits(it->get_ref<const std::string&>())) continue;
        *it = absent ? json::Value(*absent) : json::Value(nullptr);
        add_once(r.damaged, c.column);
    }
    for (const auto& p : db::text_bounds::PLACES) {
        if (p.table != table) continue;
        auto it = row.find(p.column);
        if (it == row.end() || !it->is_string()) continue;
        if (!p.except_role.empty() && text_of(row, "role") == p.except_role) continue;
        if (auto kept = db::text_bounds::bounded(p.table, p.column, it->get_ref<const std::string&>())) {
            *it = std::move(*kept);
            add_once(r.shortened, p.column);
        }
    }
}

}  // namespace

std::vector<Repair> repair_rows(Bundle& b) {
    std::vector<Repair> out;
    const Schema& schema = current_schema();
    for (auto& [table, rows] : b.tables) {
        // Rows of one call (its turns, its run's steps) are named once, as the call.
        std::map<std::string, std::size_t> named;
        Rows kept;
        kept.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            if (!row.is_object() || !has_key(table, row)) {
                logger().warn("import: rândul {} din {} nu are identificator; nu se ia", i + 1, table);
                out.push_back(Repair{table, {}, {}, {}, true, i + 1});
                continue;
            }
            Repair r{table, {}, {}, {}, false, 0};
            repair_values(schema, table, row, r);
            if (!r.damaged.empty() || !r.shortened.empty()) {
                const auto key = log_key(table, row);
                logger().warn("import: rândul {} „{}”: valori deteriorate [{}], texte scurtate [{}]", table, key,
                              fmt::join(r.damaged, ", "), fmt::join(r.shortened, ", "));
                r.label = label_of(table, row);
                if (auto at = named.find(key); at != named.end()) {
                    auto& earlier = out[at->second];
                    for (const auto& c : r.damaged) add_once(earlier.damaged, c);
                    for (const auto& c : r.shortened) add_once(earlier.shortened, c);
                } else {
                    named.emplace(key, out.size());
                    out.push_back(std::move(r));
                }
            }
            kept.push_back(std::move(row));
        }
        rows = std::move(kept);
    }
    for (auto it = b.settings.begin(); it != b.settings.end();) {
        if (json::parse(it->second)) {
            ++it;
            continue;
        }
        logger().warn("import: setarea „{}” nu e JSON; nu se ia", it->first);
        out.push_back(Repair{"settings", it->first, {}, {}, true, 0});
        it = b.settings.erase(it);
    }
    for (auto& [key, value] : b.settings) {
        auto kept = db::text_bounds::bounded_setting(key, value);
        if (!kept) continue;
        logger().warn("import: setarea „{}”: text scurtat", key);
        value = std::move(*kept);
        out.push_back(Repair{"settings", key, {}, {"value"}, false, 0});
    }
    return out;
}

std::vector<std::string> repair_notes(const std::vector<Repair>& repairs) {
    std::vector<std::string> out;
    std::size_t rows = 0;
    for (const auto& r : repairs) {
        ++rows;
        if (rows > kNamedRows) continue;
        if (r.table == "settings") {
            out.push_back(i18n::format(r.left_out ? texts::setting_left_out : texts::setting_shortened, r.label));
        } else if (r.left_out) {
            out.push_back(i18n::format(texts::row_left_out, noun(r.table), r.position));
        } else {
            if (!r.damaged.empty()) {
                out.push_back(i18n::format(texts::row_repaired, noun(r.table), r.label, fmt::format("{}", fmt::join(r.damaged, ", "))));
            }
            if (!r.shortened.empty()) {
                out.push_back(
                    i18n::format(texts::row_shortened, noun(r.table), r.label, fmt::format("{}", fmt::join(r.shortened, ", "))));
            }
        }
    }
    if (rows > kNamedRows) out.push_back(i18n::format(texts::more_repairs, rows - kNamedRows));
    return out;
}

}  // namespace vortell::transfer
