#include "transfer/repair.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/db.h"
#include "db/migrations.h"
#include "db/settings.h"
#include "db/shapes.h"
#include "db/text_bounds.h"
#include "transfer/log_impl.h"
#include "transfer/texts.h"

namespace vortell::transfer {
namespace {

// Rows of one kind the preview names one by one (a table's damaged calls, its left-out lines);
// past them one sentence says how many more there are of that kind.
constexpr std::size_t kNamedPerKind = 5;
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

// A row's place among the rows of its call, run or document ("idx": a turn, a step, a passage):
// a number from 0 within 32 bits, as the readers take it.
bool is_place(const json::Value& v) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= UINT32_MAX;
    const auto n = v.get<std::int64_t>();
    return n >= 0 && n <= static_cast<std::int64_t>(UINT32_MAX);
}

bool key_part_reads(std::string_view column, const json::Value& v) {
    if (column == "idx") return is_place(v);
    if (column == "run") return v.is_number_integer();
    return v.is_string();
}

bool has_key(std::string_view table, const Row& row) {
    for (auto column : db::shapes::key_columns(table)) {
        auto it = row.find(column);
        if (it == row.end() || !key_part_reads(column, *it)) return false;
    }
    return true;
}

// Whether the table's key ends in a place under the rest of the key (a call's turns).
bool has_places(std::string_view table) {
    const auto key = db::shapes::key_columns(table);
    return !key.empty() && key.back() == "idx";
}

// The rest of the key of such a row, or none when a part of it does not read (the row has no key).
std::optional<std::string> place_group(std::string_view table, const Row& row) {
    std::string out;
    const auto key = db::shapes::key_columns(table);
    for (auto column : key.first(key.size() - 1)) {
        auto it = row.find(column);
        if (it == row.end() || !key_part_reads(column, *it)) return std::nullopt;
        out += it->is_string() ? it->get<std::string>() : json::dump(*it);
        out += '\x1f';
    }
    return out;
}

// The next free place of each group of the table's rows, after the highest that reads.
std::map<std::string, std::uint64_t> next_places(std::string_view table, const Rows& rows) {
    std::map<std::string, std::uint64_t> next;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto group = place_group(table, row);
        auto it = row.find("idx");
        if (!group || it == row.end() || !is_place(*it)) continue;
        auto& n = next[*group];
        n = std::max<std::uint64_t>(n, it->get<std::uint64_t>() + 1);
    }
    return next;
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
// One column's reference to another table's key (a single-column foreign key), with what the
// schema does to the row when the row it names is deleted.
struct Reference {
    std::string column;
    std::string parent;         // the table named
    std::string parent_column;  // its key column
    bool cascade = false;       // ON DELETE CASCADE: the row goes with its parent; else SET NULL
};
struct Schema {
    std::map<std::string, std::map<std::string, ColumnInfo, std::less<>>, std::less<>> tables;
    std::map<std::string, std::vector<Reference>, std::less<>> references;
    bool empty() const { return tables.empty(); }
};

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
        auto& columns = out.tables[t];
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
        auto fk = conn->prepare(fmt::format("PRAGMA foreign_key_list(\"{}\")", t));
        if (!fk) continue;
        // Columns: id, seq, table, from, to, on_update, on_delete, match. A reference of several
        // columns (seq > 0) has none here: the schema has none.
        while (fk->step().value_or(false)) {
            const auto row = fk->row();
            out.references[t].push_back(Reference{row.text(3).value_or(""), row.text(2).value_or(""),
                                                  row.text(4).value_or("id"), row.text(6).value_or("") == "CASCADE"});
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
bool of_kind(const ColumnInfo& c, const json::Value& v) {  // NOLINT(misc-no-recursion): one level, a text's number
    if (v.is_null()) return !c.not_null;
    if (c.type == "BLOB") return v.is_object() && v.contains("$blob");
    if (c.type == "INTEGER") {
        // A number the column keeps as an integer: a float only when it is a whole number within
        // 64 bits (1e300 is no time, no count).
        if (v.is_number_integer()) return !v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
        if (v.is_boolean()) return true;
        if (v.is_number_float()) {
            const double d = v.get<double>();
            return std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18;
        }
        if (!v.is_string()) return false;
        const auto n = json::parse(v.get_ref<const std::string&>());
        return n && n->is_number() && of_kind(c, *n);
    }
    if (c.type == "REAL") {
        if (v.is_number() || v.is_boolean()) return true;
        if (!v.is_string()) return false;
        const auto n = json::parse(v.get_ref<const std::string&>());
        return n && n->is_number();
    }
    return v.is_string() || v.is_number() || v.is_boolean();
}

// A moment kept as milliseconds since the epoch ("started_at", "created_at", ...) in a column that
// takes no NULL.
bool is_time(std::string_view column, const ColumnInfo& c) { return c.type == "INTEGER" && column.ends_with("_at"); }

// What such a column holds in place of a time that does not read: an empty text. Never 0, which
// would read as a real moment (1970) and make the row the oldest of all, the first a retention
// pass deletes; no reader takes a text there as a time (db/cells.h), and no comparison with a
// moment in SQL counts it as before one (a text sorts after every number).
const std::string kUnreadTime;

// Brings one row's values to what this version keeps; what changed goes into `r`.
void repair_values(const Schema& schema, std::string_view table, Row& row, Repair& r) {
    // A turn's text is bound unless it is a tool's line: by the role the file gave, so a text of a
    // role that names none (read as a tool's line below) is bound all the same.
    const std::string role = text_of(row, "role");
    if (const auto t = schema.tables.find(table); t != schema.tables.end()) {
        for (auto& [column, value] : row.items()) {
            const auto c = t->second.find(column);
            if (c == t->second.end() || of_kind(c->second, value)) continue;
            if (is_time(column, c->second) && value == json::Value(kUnreadTime)) continue;  // already said
            value = c->second.not_null ? (is_time(column, c->second) ? json::Value(kUnreadTime) : c->second.fallback)
                                       : json::Value(nullptr);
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
        if (!p.except_role.empty() && role == p.except_role) continue;
        if (auto kept = db::text_bounds::bounded(p.table, p.column, it->get_ref<const std::string&>())) {
            *it = std::move(*kept);
            add_once(r.shortened, p.column);
        }
    }
}

// A key value as text, whatever JSON kind it came as (a TEXT column may hold a number).
std::string key_value(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

std::string row_key(std::string_view table, const Row& row) {
    std::string out;
    for (auto column : db::shapes::key_columns(table)) {
        auto it = row.find(column);
        out += it == row.end() ? std::string() : key_value(*it);
        out += '\x1f';
    }
    return out;
}

// The tables in the order their rows may name each other: parents first (transfer/bundle.h), then
// any other table of the file.
std::vector<std::string> parents_first_order(const Bundle& b) {
    std::vector<std::string> out;
    for (auto t : TABLES) out.emplace_back(t);
    for (auto t : CALL_TABLES) out.emplace_back(t);
    for (const auto& [t, rows] : b.tables) {
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

// The rows of a table that names itself (a folder's parent folder) that are taken: those whose
// chain of parents ends at a row without a parent (or at a row taken already, or in a loop, which
// the database accepts as it stands). Each row is walked once.
std::set<std::string> kept_in_own_tree(const Rows& rows, const Reference& ref) {
    std::map<std::string, std::optional<std::string>> parent_of;  // id -> its parent's id
    for (const auto& r : rows) {
        auto p = r.find(ref.column);
        parent_of[text_of(r, ref.parent_column)] =
            p == r.end() || p->is_null() ? std::nullopt : std::optional<std::string>(key_value(*p));
    }
    enum class State { unknown, walking, kept, gone };
    std::map<std::string, State> state;
    std::set<std::string> kept;
    for (const auto& [id, parent] : parent_of) {
        std::vector<std::string> path;
        std::string at = id;
        State end = State::kept;
        for (;;) {
            auto& s = state[at];
            if (s == State::kept || s == State::gone) {
                end = s;
                break;
            }
            if (s == State::walking) break;  // a loop: every row of it exists
            s = State::walking;
            path.push_back(at);
            const auto& up = parent_of[at];
            if (!up) break;
            if (!parent_of.contains(*up)) {
                end = State::gone;
                break;
            }
            at = *up;
        }
        for (const auto& p : path) state[p] = end;
    }
    for (const auto& [id, s] : state) {
        if (s == State::kept) kept.insert(id);
    }
    return kept;
}

// Makes every reference of the file's rows name a row the file holds (see repair.h). The parents'
// tables are checked first, so a row left out here takes the rows that belong to it along.
void repair_references(const Schema& schema, Bundle& b, std::vector<Repair>& out) {
    for (const auto& table : parents_first_order(b)) {
        const auto refs = schema.references.find(table);
        const auto rows_at = b.tables.find(table);
        if (refs == schema.references.end() || rows_at == b.tables.end()) continue;
        std::map<std::string, std::set<std::string>> present;  // "table.column" -> the values held
        for (const auto& ref : refs->second) {
            auto& ids = present[ref.parent + "." + ref.parent_column];
            if (ref.parent == table) {
                ids = kept_in_own_tree(rows_at->second, ref);
                continue;
            }
            for (const auto& r : rows_of(b, ref.parent)) {
                if (auto it = r.find(ref.parent_column); it != r.end() && !it->is_null()) ids.insert(key_value(*it));
            }
        }
        std::map<std::string, std::size_t> named;  // rows of one call or one name are said once
        Rows kept;
        Rows& rows = rows_at->second;
        kept.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            Repair r{table, {}, {}, {}, false, 0};
            for (const auto& ref : refs->second) {
                auto it = row.find(ref.column);
                if (it == row.end() || it->is_null()) continue;
                const auto& ids = present[ref.parent + "." + ref.parent_column];
                const bool held = ref.parent == table ? ids.contains(text_of(row, ref.parent_column)) : ids.contains(key_value(*it));
                if (held) continue;
                if (ref.cascade) {
                    add_once(r.orphaned, ref.column);
                } else {
                    *it = nullptr;
                    add_once(r.unlinked, ref.column);
                }
            }
            if (r.orphaned.empty() && r.unlinked.empty()) {
                kept.push_back(std::move(row));
                continue;
            }
            const auto key = log_key(table, row);
            r.label = label_of(table, row);
            r.left_out = !r.orphaned.empty();
            r.position = r.left_out ? i + 1 : 0;
            if (r.left_out) {
                logger().warn("import: rândul {} „{}” aparține unui rând care lipsește ({}); nu se ia", table, key,
                              fmt::join(r.orphaned, ", "));
            } else {
                logger().warn("import: rândul {} „{}” trimite la rânduri care lipsesc ({}); se ia fără legătură", table, key,
                              fmt::join(r.unlinked, ", "));
                kept.push_back(std::move(row));
            }
            const auto said = fmt::format("{}\x1f{}", r.left_out, key);
            if (auto at = named.find(said); at != named.end()) {
                auto& earlier = out[at->second];
                for (const auto& c : r.orphaned) add_once(earlier.orphaned, c);
                for (const auto& c : r.unlinked) add_once(earlier.unlinked, c);
            } else {
                named.emplace(said, out.size());
                out.push_back(std::move(r));
            }
        }
        rows = std::move(kept);
    }
}

// Names each key that several rows of one table share; the import writes them in file order, so
// the last one stays.
void name_duplicates(const Bundle& b, std::vector<Repair>& out) {
    for (const auto& table : parents_first_order(b)) {
        if (db::shapes::key_columns(table).empty()) continue;
        std::map<std::string, std::pair<std::size_t, const Row*>> seen;  // key -> (rows, the last)
        std::vector<std::string> order;
        for (const auto& row : rows_of(b, table)) {
            auto [at, fresh] = seen.try_emplace(row_key(table, row), 0, &row);
            if (fresh) order.push_back(at->first);
            ++at->second.first;
            at->second.second = &row;
        }
        for (const auto& key : order) {
            const auto& [n, row] = seen[key];
            if (n < 2) continue;
            logger().warn("import: {} rânduri din {} au aceeași cheie „{}”; se ia ultimul", n, table, log_key(table, *row));
            Repair r{table, label_of(table, *row), {}, {}, false, 0};
            r.copies = n;
            out.push_back(std::move(r));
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
        // A row whose place does not read (a turn's order stored as a text) is the call's all the
        // same: it takes the next free place, after the call's others, rather than being lost.
        auto places = has_places(table) ? next_places(table, rows) : std::map<std::string, std::uint64_t>{};
        Rows kept;
        kept.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            std::size_t renumbered = 0;
            if (row.is_object() && has_places(table)) {
                auto it = row.find("idx");
                const auto group = place_group(table, row);
                if (group && (it == row.end() || !is_place(*it)) && places[*group] <= UINT32_MAX) {
                    row["idx"] = places[*group]++;
                    renumbered = 1;
                }
            }
            if (!row.is_object() || !has_key(table, row)) {
                logger().warn("import: rândul {} din {} nu are identificator; nu se ia", i + 1, table);
                out.push_back(Repair{table, {}, {}, {}, true, i + 1});
                continue;
            }
            Repair r{table, {}, {}, {}, false, 0};
            repair_values(schema, table, row, r);
            r.renumbered = renumbered;
            // A call in progress when the file was made (no export writes one, an edited file may
            // hold one) is ended by the import as a call of an earlier run is at start
            // (transfer/apply.h): no run of this computer carries it on.
            r.ended = table == "calls" && text_of(row, "status") == "live";
            if (!r.damaged.empty() || !r.shortened.empty() || r.renumbered > 0 || r.ended) {
                const auto key = log_key(table, row);
                if (r.ended) logger().warn("import: apelul „{}” era în desfășurare în fișier; se ia încheiat", key);
                if (r.renumbered > 0) logger().warn("import: rândul {} „{}”: poziția nu se citește; primește una nouă", table, key);
                if (!r.damaged.empty() || !r.shortened.empty()) {
                    logger().warn("import: rândul {} „{}”: valori deteriorate [{}], texte scurtate [{}]", table, key,
                                  fmt::join(r.damaged, ", "), fmt::join(r.shortened, ", "));
                }
                r.label = label_of(table, row);
                if (auto at = named.find(key); at != named.end()) {
                    auto& earlier = out[at->second];
                    for (const auto& c : r.damaged) add_once(earlier.damaged, c);
                    for (const auto& c : r.shortened) add_once(earlier.shortened, c);
                    earlier.renumbered += r.renumbered;
                    earlier.ended = earlier.ended || r.ended;
                } else {
                    named.emplace(key, out.size());
                    out.push_back(std::move(r));
                }
            }
            kept.push_back(std::move(row));
        }
        rows = std::move(kept);
    }
    repair_references(schema, b, out);
    name_duplicates(b, out);
    // A setting that is not JSON is left out (below); one that is JSON but no value of its field
    // becomes what this version reads from it.
    std::map<std::string, std::string> readable_settings;
    for (const auto& [key, text] : b.settings) {
        if (json::parse(text)) readable_settings.emplace(key, text);
    }
    for (const auto& key : db::settings::repair_fields(readable_settings)) {
        b.settings[key] = readable_settings[key];
        if (is_local_setting(key)) continue;  // never imported
        logger().warn("import: setarea „{}” nu se citește; se ia ca {}", key, readable_settings[key]);
        Repair r{"settings", key, {}, {}, false, 0};
        r.value = readable_settings[key];
        out.push_back(std::move(r));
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

namespace {

// What one sentence of the preview says of its row. The kinds come in this order: what the import
// leaves out or resets first, as it costs the owner what the file held.
enum class Said {
    left_out,           // a row without its key
    orphan,             // a row of a row the file lacks
    setting_left_out,   // a setting that is not JSON
    setting_repaired,   // a setting that does not read, taken as this version reads it
    setting_shortened,  // a setting's text cut to its bound
    ended,              // a call in progress, imported ended
    duplicate,          // a key several rows share
    unlinked,           // a reference to a row the file lacks, made NULL
    renumbered,         // rows whose place did not read, given the next free ones
    repaired,           // values that did not read, taken empty
    shortened,          // texts cut to their bounds
};

std::string columns_of(const std::vector<std::string>& columns) { return fmt::format("{}", fmt::join(columns, ", ")); }

// What the preview says of one repaired row: one sentence of each kind that applies.
std::vector<Said> kinds_of(const Repair& r) {
    std::vector<Said> out;
    if (r.table == "settings") {
        out.push_back(r.left_out ? Said::setting_left_out : !r.shortened.empty() ? Said::setting_shortened : Said::setting_repaired);
        return out;
    }
    if (!r.orphaned.empty()) out.push_back(Said::orphan);
    if (r.left_out && r.orphaned.empty()) out.push_back(Said::left_out);
    if (r.left_out) return out;
    if (r.ended) out.push_back(Said::ended);
    if (r.copies > 1) out.push_back(Said::duplicate);
    if (!r.unlinked.empty()) out.push_back(Said::unlinked);
    if (r.renumbered > 0) out.push_back(Said::renumbered);
    if (!r.damaged.empty()) out.push_back(Said::repaired);
    if (!r.shortened.empty()) out.push_back(Said::shortened);
    return out;
}

std::string sentence(const Repair& r, Said kind) {
    switch (kind) {
        case Said::setting_left_out: return i18n::format(texts::setting_left_out, r.label);
        case Said::setting_shortened: return i18n::format(texts::setting_shortened, r.label);
        case Said::setting_repaired: return i18n::format(texts::setting_repaired, r.label, r.value);
        case Said::orphan: return i18n::format(texts::row_orphan, noun(r.table), r.label, columns_of(r.orphaned));
        case Said::left_out: return i18n::format(texts::row_left_out, noun(r.table), r.position);
        case Said::ended: return i18n::format(texts::row_live_ended, noun(r.table), r.label);
        case Said::duplicate: return i18n::format(texts::row_duplicate, noun(r.table), r.label, r.copies);
        case Said::unlinked: return i18n::format(texts::row_unlinked, noun(r.table), r.label, columns_of(r.unlinked));
        case Said::renumbered: return i18n::format(texts::row_renumbered, noun(r.table), r.label);
        case Said::repaired: return i18n::format(texts::row_repaired, noun(r.table), r.label, columns_of(r.damaged));
        case Said::shortened: return i18n::format(texts::row_shortened, noun(r.table), r.label, columns_of(r.shortened));
    }
    return {};
}

// The sentence that stands for the rows of a kind past those named.
std::string more_of(Said kind, std::size_t n) {
    switch (kind) {
        case Said::left_out:
        case Said::orphan: return i18n::format(texts::more_left_out, n);
        case Said::setting_left_out: return i18n::format(texts::more_settings_left_out, n);
        default: return i18n::format(texts::more_repairs, n);
    }
}

}  // namespace

std::vector<std::string> repair_notes(const std::vector<Repair>& repairs) {
    // The rows grouped by kind and table, each group in file order; only the sentences shown are
    // made (a hostile file may hold a million damaged rows).
    struct Group {
        Said kind;
        std::string_view table;
        std::size_t rows = 0;
        std::vector<std::string> named;
    };
    std::vector<Group> groups;
    for (const auto& r : repairs) {
        for (const auto kind : kinds_of(r)) {
            auto at = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.kind == kind && g.table == r.table; });
            if (at == groups.end()) at = groups.insert(groups.end(), Group{kind, r.table});
            // A setting reset or cut is always named: the record's fields are few.
            const bool every = kind == Said::setting_repaired || kind == Said::setting_shortened;
            if (every || at->named.size() < kNamedPerKind) at->named.push_back(sentence(r, kind));
            ++at->rows;
        }
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.kind < b.kind; });
    std::vector<std::string> out;
    for (auto& g : groups) {
        for (auto& n : g.named) out.push_back(std::move(n));
        if (g.named.size() < g.rows) out.push_back(more_of(g.kind, g.rows - g.named.size()));
    }
    return out;
}

}  // namespace vortell::transfer
