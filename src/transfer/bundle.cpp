/*
 * Turns a bundle (table rows, settings, optional secrets) into one JSON text and back, and carries
 * rows between SQLite and JSON. Going out, `dump` reads a table into JSON rows and `write_bundle`
 * streams the text to a Sink in pieces; `bundle_size` runs the same writer over a counter. Coming
 * in, `read_bundle` parses a Source, checks shapes and nesting, and hands over rows that `upsert`
 * writes under each table's conflict key. A BLOB crosses as {"$blob": base64}, the form `dump`
 * makes and `to_sql` undoes. Buffers that held secrets are zeroed at several points, so the order
 * of wipes and returns matters.
 */
#include "transfer/bundle.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <istream>
#include <set>
#include <streambuf>
#include <variant>

#include "core/base64.h"
#include "core/utf8.h"
#include "transfer/container.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace {

// The one answer to a wrong shape in `read_bundle`, whichever member was at fault; read errors and
// too deep nesting have their own messages.
AppError damaged() { return AppError::make(ErrorCode::corrupt_file, texts::data_damaged.str()); }

// The columns `upsert` puts in ON CONFLICT. SQLite accepts them only if a primary key or unique
// index covers exactly these columns, so a table keyed by anything but "id" needs its own line
// here. "chunks" goes by document and position because `dump` leaves its id out.
std::vector<std::string_view> conflict_keys(std::string_view table) {
    if (table == "chunks") return {"doc_id", "idx"};
    if (table == "call_turns") return {"call_id", "idx"};
    if (table == "after_call_runs") return {"call_id", "run"};
    if (table == "after_call_rounds" || table == "after_call_steps") return {"call_id", "run", "idx"};
    return {"id"};
}

using SqlValue = std::variant<db::Null, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// Booleans become 0 or 1, as SQLite has no boolean type. Arrays, and objects without a "$blob"
// string, have no SQL form and are refused as a corrupt file.
Result<SqlValue> to_sql(const json::Value& v) {
    if (v.is_null()) return SqlValue(db::null);
    if (v.is_boolean()) return SqlValue(std::int64_t(v.get<bool>() ? 1 : 0));
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // SQLite integers are signed 64-bit. 9223372036854775808, one past the top, becomes a
            // double of about 9.22e18: it may lose low digits but does not wrap to a negative
            // number.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return SqlValue(static_cast<double>(u));
            return SqlValue(static_cast<std::int64_t>(u));
        }
        return SqlValue(v.get<std::int64_t>());
    }
    if (v.is_number_float()) return SqlValue(v.get<double>());
    if (v.is_string()) return SqlValue(v.get<std::string>());
    if (v.is_object()) {
        auto it = v.find("$blob");
        if (it != v.end() && it->is_string()) {
            auto bytes = base64::decode(it->get<std::string>());
            if (!bytes) return fail(ErrorCode::corrupt_file, texts::binary_damaged.str());
            return SqlValue(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
        }
    }
    return fail(ErrorCode::corrupt_file, texts::unexpected_value.str());
}

// A streambuf over a Source; bytes it held are wiped as it goes.
class SourceBuf final : public std::streambuf {
public:
    // No read area is set here, so the stream's first read already goes through `underflow`. `src`
    // is held by reference and must outlive this object.
    explicit SourceBuf(Source& src) : src_(src), buf_(65536) {}
    ~SourceBuf() override { sodium_memzero(buf_.data(), buf_.size()); }
    // An istream can only be told that input ended, so the cause of a failed read is kept here for
    // `read_bundle` to look at.
    std::optional<ReadError> error;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // The chunk is used up by now and may have held secrets. Clearing the whole buffer matters
        // when the next read is shorter and would leave the old tail in place.
        sodium_memzero(buf_.data(), buf_.size());
        auto r = src_.read(buf_.data(), buf_.size());
        if (!r) {
            error = r.error();
            return traits_type::eof();
        }
        if (*r == 0) return traits_type::eof();
        setg(buf_.data(), buf_.data(), buf_.data() + *r);
        return traits_type::to_int_type(*gptr());
    }

private:
    Source& src_;
    std::vector<char> buf_;
};

// A missing or non-boolean member reads as false, so a flag fetched this way is optional in the
// file.
bool get_bool(const json::Value& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

class CountSink final : public Sink {
public:
    std::uint64_t n = 0;
    WriteResult write(std::string_view b) override {
        n += b.size();
        return {};
    }
};

}  // namespace

bool is_local_setting(std::string_view key) {
    return std::find(std::begin(LOCAL_SETTINGS), std::end(LOCAL_SETTINGS), key) != std::end(LOCAL_SETTINGS);
}
bool is_chatgpt_account(std::string_view a) {
    return std::find(std::begin(CHATGPT_ACCOUNTS), std::end(CHATGPT_ACCOUNTS), a) != std::end(CHATGPT_ACCOUNTS);
}

// Members are moved one by one, so a member added to Bundle must be added here too or assignment
// silently drops it. The self-check matters: without it the wipe would destroy the very secrets
// being assigned.
Bundle& Bundle::operator=(Bundle&& o) noexcept {
    if (this != &o) {
        // Must come before the move below, which would otherwise free the old strings without
        // zeroing them.
        wipe_secrets();
        schema = o.schema;
        app_version = std::move(o.app_version);
        created_at = o.created_at;
        source_os = std::move(o.source_os);
        tables = std::move(o.tables);
        settings = std::move(o.settings);
        secrets = std::move(o.secrets);
        // A moved-from optional still counts as set; the reset makes `o` plainly hold no secrets.
        o.secrets.reset();
        secret_accounts = std::move(o.secret_accounts);
        local_models = std::move(o.local_models);
        chatgpt_connected = o.chatgpt_connected;
        with_calls = o.with_calls;
        with_recordings = o.with_recordings;
    }
    return *this;
}

Bundle::~Bundle() { wipe_secrets(); }

void Bundle::wipe_secrets() {
    if (!secrets) return;
    for (auto& [k, v] : *secrets) {
        // Goes by capacity, not size, to reach bytes a longer earlier value left past the current
        // end. sodium_memzero is used because a plain memset just before a free may be optimized
        // away.
        if (v.capacity() > 0) sodium_memzero(v.data(), v.capacity());
    }
    secrets.reset();
}

// ---- the bundle's text ---------------------------------------------------------------------

Result<void> write_bundle(const Bundle& b, Sink& out) {
    // Every piece passes through here, where a sink's failure becomes an io error, and VT_CHECK
    // stops at the first one. The outer text is put together by hand so that rows are serialized
    // one at a time, not as a second copy of the whole bundle.
    auto w = [&](std::string_view s) -> Result<void> {
        if (auto r = out.write(s); !r) return fail(ErrorCode::io, i18n::format(texts::write_failed, r.error()));
        return {};
    };
    // Quotes and escapes a string as JSON; names and keys go through it as well as values.
    auto str = [](std::string_view s) { return json::dump(json::Value(std::string(s))); };
    // Doubled braces are fmt's escape for one brace. The "tables" object opened at the end stays
    // open until the "}" written just before "settings".
    VT_CHECK(w(fmt::format("{{\"schema\":{},\"app_version\":{},\"created_at\":{},\"source_os\":{},\"tables\":{{", b.schema,
                           str(b.app_version), b.created_at, str(b.source_os))));
    bool first_table = true;
    for (const auto& [name, rows] : b.tables) {
        VT_CHECK(w(fmt::format("{}{}:[", first_table ? "" : ",", str(name))));
        first_table = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) VT_CHECK(w(","));
            VT_CHECK(w(json::dump(rows[i])));
        }
        VT_CHECK(w("]"));
    }
    VT_CHECK(w("},\"settings\":"));
    json::Value settings = json::Value::object();
    for (const auto& [k, v] : b.settings) settings[k] = v;
    VT_CHECK(w(json::dump(settings)));
    VT_CHECK(w(",\"secrets\":"));
    // An unset `secrets` is written as null and an empty map as {}. `read_bundle` keeps the two
    // apart.
    if (b.secrets) {
        VT_CHECK(w("{"));
        bool first = true;
        for (const auto& [k, v] : *b.secrets) {
            std::string piece = (first ? "" : ",") + str(k) + ":" + str(v);
            first = false;
            auto r = w(piece);
            // The piece holds a secret in plain text, so it is zeroed before the result is
            // checked; the early return on a failed write would otherwise skip it.
            sodium_memzero(piece.data(), piece.size());
            VT_CHECK(r);
        }
        VT_CHECK(w("}"));
    } else {
        VT_CHECK(w("null"));
    }
    json::Value accounts = json::Value::array();
    for (const auto& a : b.secret_accounts) accounts.push_back(a);
    std::string models_text = "[";
    for (std::size_t i = 0; i < b.local_models.size(); ++i) {
        // ordered_json keeps insertion order, so the members come out as id, name, imported.
        nlohmann::ordered_json o;
        o["id"] = b.local_models[i].id;
        o["name"] = b.local_models[i].name;
        o["imported"] = b.local_models[i].imported;
        if (i > 0) models_text += ",";
        models_text += json::dump(o);
    }
    models_text += "]";
    // fmt prints a bool as true or false, which are also the JSON literals.
    VT_CHECK(w(fmt::format(",\"secret_accounts\":{},\"local_models\":{},\"chatgpt_connected\":{},\"with_calls\":{},"
                           "\"with_recordings\":{}}}",
                           json::dump(accounts), models_text, b.chatgpt_connected, b.with_calls, b.with_recordings)));
    return {};
}

// Costs a full serialization, with the text counted and thrown away. It matches what
// `write_bundle` sends only while the bundle stays unchanged between the two calls.
std::uint64_t bundle_size(const Bundle& b) {
    CountSink c;
    (void)write_bundle(b, c);
    return c.n;
}

Result<Bundle> read_bundle(Source& src) {
    SourceBuf buf(src);
    std::istream in(&buf);
    // The one JSON reader: a row nested past its limit is refused here, before any value of it
    // exists (a value that deep could not even be copied or compared safely).
    auto parsed = json::parse(in);
    // Looked at before the parse result: to the parser a failed read is just text that stops
    // early, and it would be reported as damaged data.
    if (buf.error) return fail(read_error(*buf.error));
    if (!parsed) {
        if (parsed.error().too_deep) {
            return fail(ErrorCode::corrupt_file, i18n::format(texts::data_too_deep, json::kMaxDepth));
        }
        return fail(damaged());
    }
    json::Value v = std::move(*parsed);
    // The parsed secrets live on only in the bundle, whichever way this returns.
    struct Wipe {
        json::Value& v;
        // `wipe` is declared after `v`, so this runs on every return below while `v` still exists.
        // It is needed because the secrets are copied, not moved, into the bundle.
        ~Wipe() {
            auto it = v.is_object() ? v.find("secrets") : v.end();
            if (it == v.end() || !it->is_object()) return;
            for (auto& [k, val] : it->items()) {
                if (!val.is_string()) continue;
                auto& s = val.get_ref<std::string&>();
                sodium_memzero(s.data(), s.size());
            }
        }
    } wipe{v};
    Bundle b;
    // The JSON accessors throw on a type mismatch; the catch turns whatever the explicit checks
    // let through into the same "damaged" error.
    try {
        if (!v.is_object()) return fail(damaged());
        // These five are required; the members read later are optional. Presence is tested first
        // because `v[...]` on a missing key would insert a null.
        for (const char* k : {"schema", "app_version", "created_at", "tables", "settings"}) {
            if (!v.contains(k)) return fail(damaged());
        }
        // The parser stores a non-negative whole number as unsigned, so a schema of -1 or 1.0 is
        // refused, while `created_at` may be negative.
        if (!v["schema"].is_number_unsigned() || !v["app_version"].is_string() || !v["created_at"].is_number_integer() ||
            !v["tables"].is_object() || !v["settings"].is_object()) {
            return fail(damaged());
        }
        b.schema = v["schema"].get<std::uint32_t>();
        b.app_version = v["app_version"].get<std::string>();
        b.created_at = v["created_at"].get<std::int64_t>();
        if (auto it = v.find("source_os"); it != v.end() && it->is_string()) b.source_os = it->get<std::string>();
        for (auto& [name, rows] : v["tables"].items()) {
            if (!rows.is_array()) return fail(damaged());
            Rows out;
            out.reserve(rows.size());
            for (auto& r : rows) {
                if (!r.is_object()) return fail(damaged());
                // Rows are moved out of the parsed document to avoid holding each one twice; `v`'s
                // tables are hollow afterwards.
                out.push_back(std::move(r));
            }
            b.tables[name] = std::move(out);
        }
        for (auto& [k, val] : v["settings"].items()) {
            // A setting's value is text even when it holds JSON; `setting_json` parses it on
            // demand.
            if (!val.is_string()) return fail(damaged());
            b.settings[k] = val.get<std::string>();
        }
        // Absent and null both leave `b.secrets` unset. Anything else must be an object of
        // strings, or the file is refused.
        if (auto it = v.find("secrets"); it != v.end() && !it->is_null()) {
            if (!it->is_object()) return fail(damaged());
            std::map<std::string, std::string> s;
            for (auto& [k, val] : it->items()) {
                if (!val.is_string()) return fail(damaged());
                s[k] = val.get<std::string>();
            }
            b.secrets = std::move(s);
        }
        // Unlike tables and settings, this list and the next are read leniently: a wrong type
        // gives an empty list, and an unusable entry is skipped.
        if (auto it = v.find("secret_accounts"); it != v.end() && it->is_array()) {
            for (auto& a : *it) {
                if (a.is_string()) b.secret_accounts.push_back(a.get<std::string>());
            }
        }
        if (auto it = v.find("local_models"); it != v.end() && it->is_array()) {
            for (auto& m : *it) {
                if (!m.is_object()) continue;
                ModelRef r;
                r.id = text_of(m, "id");
                r.name = text_of(m, "name");
                r.imported = get_bool(m, "imported");
                b.local_models.push_back(std::move(r));
            }
        }
        b.chatgpt_connected = get_bool(v, "chatgpt_connected");
        b.with_calls = get_bool(v, "with_calls");
        b.with_recordings = get_bool(v, "with_recordings");
    } catch (const std::exception&) {
        return fail(damaged());
    }
    // Columns and settings hold JSON as text, read when a screen or a call needs them: a text
    // nested past the reader's limit is refused now rather than stored to fail there later.
    auto kept_too_deep = [](const std::string& t) {
        // Only text whose first non-blank character opens an array or object is scanned. `
        // {"a":1}` is checked, while prose such as `see [1]` passes, however many brackets it
        // holds.
        const auto at = t.find_first_not_of(" \t\r\n");
        return at != std::string::npos && (t[at] == '[' || t[at] == '{') && json::nests_too_deep(t);
    };
    bool too_deep = false;
    for (const auto& [name, rows] : b.tables) {
        for (const auto& row : rows) {
            // Each row was proven an object above, so this visits its values. Once one is too
            // deep, the short circuit skips further scans.
            for (const auto& cell : row) too_deep = too_deep || (cell.is_string() && kept_too_deep(cell.get_ref<const std::string&>()));
        }
    }
    for (const auto& [key, text] : b.settings) too_deep = too_deep || kept_too_deep(text);
    if (too_deep) return fail(ErrorCode::corrupt_file, i18n::format(texts::data_too_deep, json::kMaxDepth));
    return b;
}

// ---- tables --------------------------------------------------------------------------------

Result<bool> table_exists(db::Conn& c, std::string_view table) {
    // Views and indexes do not count, and the name is compared case-sensitively.
    const auto n = VT_TRY(c.query_i64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", table));
    return n > 0;
}

Result<std::vector<std::string>> columns(db::Conn& c, std::string_view table) {
    // Field 1 of a table_info row is the column's name. An unknown table gives an empty list, not
    // an error.
    return c.query_all(fmt::format("PRAGMA table_info(\"{}\")", table), [](const db::Row& r) { return r.text(1); });
}

Result<Rows> dump(db::Conn& c, std::string_view table) {
    // A table this database lacks counts as empty. Without this check the column list would be
    // empty and the SELECT below invalid.
    if (!VT_TRY(table_exists(c, table))) return Rows{};
    auto cols = VT_TRY(columns(c, table));
    // The chunk's own id is not carried over. With the member absent, `upsert` leaves that column
    // alone when it meets an existing chunk.
    if (table == "chunks") std::erase(cols, std::string("id"));
    std::string list;
    for (const auto& col : cols) {
        if (!list.empty()) list += ", ";
        list += "\"" + col + "\"";
    }
    // Columns are named one by one so that result field i is `cols[i]`, which the loop below
    // relies on. Ordering by rowid rules out tables declared WITHOUT ROWID.
    auto st = VT_TRY(c.prepare(fmt::format("SELECT {} FROM \"{}\" ORDER BY rowid", list, table)));
    Rows rows;
    while (VT_TRY(st.step())) {
        const auto r = st.row();
        json::Value row = json::Value::object();
        for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
            auto& slot = row[cols[static_cast<std::size_t>(i)]];
            // Goes by what each cell holds, not the column's declared type, since SQLite lets the
            // two differ.
            switch (r.storage(i)) {
                case db::StorageClass::null: slot = nullptr; break;
                case db::StorageClass::integer: slot = VT_TRY(r.i64(i)); break;
                case db::StorageClass::real: {
                    const double d = VT_TRY(r.f64(i));
                    // JSON has no infinity or NaN, so such a value is written as null.
                    if (std::isfinite(d)) slot = d;
                    else slot = nullptr;
                    break;
                }
                case db::StorageClass::text: slot = VT_TRY(r.text(i)); break;
                case db::StorageClass::blob: {
                    const auto bytes = VT_TRY(r.blob(i));
                    slot = json::Value{{"$blob", base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))}};
                    break;
                }
            }
        }
        rows.push_back(std::move(row));
    }
    if (table == "knowledge_folders") return parents_first(std::move(rows));
    return rows;
}

// Orders rows so that each comes after the parent it names, by repeated passes. With C (parent B),
// B (parent A), A: the first pass places A, the second B, the third C. Rows already in order need
// a single pass, because `placed` grows during it.
Rows parents_first(Rows rows) {
    std::set<std::string> all;
    for (const auto& r : rows) all.insert(text_of(r, "id"));
    std::set<std::string> placed;
    Rows out;
    out.reserve(rows.size());
    Rows rest = std::move(rows);
    while (!rest.empty()) {
        Rows next;
        bool any = false;
        for (auto& r : rest) {
            auto it = r.find("parent_id");
            bool ready = it == r.end() || !it->is_string();
            if (!ready) {
                const auto p = it->get<std::string>();
                // A parent that is not among these rows can never be placed, so its child is
                // treated as a root instead of waiting forever.
                ready = placed.contains(p) || !all.contains(p);
            }
            if (ready) {
                placed.insert(text_of(r, "id"));
                out.push_back(std::move(r));
                any = true;
            } else {
                next.push_back(std::move(r));
            }
        }
        rest = std::move(next);
        // A pass that places nothing means the rest form or hang from a cycle, such as A and B
        // naming each other. They are added as they stand, so no row is lost and the loop ends.
        if (!any) {
            for (auto& r : rest) out.push_back(std::move(r));
            break;
        }
    }
    return out;
}

// Each character outside ASCII letters, digits, dot, dash and underscore becomes one underscore,
// however many bytes it took: "..é a.pdf" gives "__a.pdf". The result can be empty, for an empty
// name or one of dots only, so callers must allow for that.
std::string safe_file(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto sc = utf8::decode(name, i);
        const char32_t ch = sc.value;
        const bool ok = sc.size == 1 && ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                                         ch == '.' || ch == '-' || ch == '_');
        out.push_back(ok ? static_cast<char>(ch) : '_');
        i += sc.size;
    }
    // Leading dots go, so the result is never "." or ".." nor a hidden file on Unix.
    const auto start = out.find_first_not_of('.');
    out = start == std::string::npos ? std::string() : out.substr(start);
    // Everything is ASCII by now, so cutting at a byte count cannot split a character.
    if (out.size() > 120) out.resize(120);
    return out;
}

// The match is exact and lower case. The view returned points at the literal, not at `kind`, so it
// outlives the argument.
std::optional<std::string_view> doc_ext(std::string_view kind) {
    for (std::string_view k : {"pdf", "docx", "txt", "md", "csv"}) {
        if (kind == k) return k;
    }
    return std::nullopt;
}

// A missing table reads as no rows. The reference points into `b` or at the shared empty list, so
// do not pass a temporary bundle.
const Rows& rows_of(const Bundle& b, std::string_view t) {
    static const Rows none;
    auto it = b.tables.find(std::string(t));
    return it == b.tables.end() ? none : it->second;
}

// Missing, non-string and empty all give "", so a caller cannot tell them apart.
std::string text_of(const Row& row, std::string_view member) {
    if (!row.is_object()) return {};
    auto it = row.find(member);
    if (it == row.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Entry i belongs to row i: a row without an id gives an empty string and is not skipped.
std::vector<std::string> ids(const Rows& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(text_of(r, "id"));
    return out;
}

// If the list cannot be written as JSON, the answer is "[]", the same as for an empty list.
std::string json_ids(std::span<const std::string> list) {
    json::Value a = json::Value::array();
    for (const auto& s : list) a.push_back(s);
    try {
        return json::dump(a);
    } catch (...) {
        return "[]";
    }
}

// Parses the text in the row's "config" member. Null covers absent, non-text, empty and unparsable
// alike. `contains` comes before the lookup because indexing a const object by a missing key is
// undefined.
json::Value json_field(const Row& row) {
    const auto t = row.is_object() && row.contains("config") && row["config"].is_string() ? row["config"].get<std::string>()
                                                                                           : std::string();
    if (t.empty()) return nullptr;
    auto v = json::parse(t);
    return v ? *v : json::Value(nullptr);
}

// Null means either no such setting or text that does not parse; a stored "null" looks the same.
json::Value setting_json(const std::map<std::string, std::string>& settings, std::string_view key) {
    auto it = settings.find(std::string(key));
    if (it == settings.end()) return nullptr;
    auto v = json::parse(it->second);
    return v ? *v : json::Value(nullptr);
}

// 1 to 64 ASCII letters, digits, dashes or underscores. With no dot or separator allowed, an id
// cannot step out of a folder when used as a file name: "../x" fails at its first character.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// ---- rows ----------------------------------------------------------------------------------

Result<void> upsert(db::Conn& c, std::string_view table, std::span<const std::string> cols, const Row& row) {
    // Only columns that both the table and the row have are written. Members unknown to the table
    // are dropped; a column the row lacks takes its default on insert and keeps its value on
    // update.
    std::vector<std::string_view> chosen;
    for (const auto& col : cols) {
        if (row.contains(col)) chosen.push_back(col);
    }
    if (chosen.empty()) return {};
    const auto keys = conflict_keys(table);
    std::string list, marks, updates, key_list;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (i > 0) {
            list += ", ";
            marks += ", ";
        }
        list += fmt::format("\"{}\"", chosen[i]);
        marks += fmt::format("?{}", i + 1);
        // Key columns are left out of the update, since on a conflict they already match.
        if (std::find(keys.begin(), keys.end(), chosen[i]) == keys.end()) {
            if (!updates.empty()) updates += ", ";
            updates += fmt::format("\"{}\" = excluded.\"{}\"", chosen[i], chosen[i]);
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) key_list += (i > 0 ? ", " : "") + std::string(keys[i]);
    std::vector<SqlValue> values;
    values.reserve(chosen.size());
    // Values are converted before any SQL is prepared, so a damaged cell returns its own
    // corrupt-file error with nothing written.
    for (auto col : chosen) values.push_back(VT_TRY(to_sql(row.at(std::string(col)))));
    // For a chunks row with doc_id, idx and x this gives INSERT INTO "chunks" ("doc_id", "idx",
    // "x") VALUES (?1, ?2, ?3) ON CONFLICT(doc_id, idx) DO UPDATE SET "x" = excluded."x". A row of
    // keys alone needs DO NOTHING, as an empty SET is a syntax error. Unlike INSERT OR REPLACE,
    // this updates the existing row in place without deleting it first.
    const auto sql = fmt::format("INSERT INTO \"{}\" ({}) VALUES ({}) ON CONFLICT({}) DO {}", table, list, marks, key_list,
                                 updates.empty() ? std::string("NOTHING") : "UPDATE SET " + updates);
    auto wrap = [&](const AppError& e) {
        return AppError::make(ErrorCode::db, i18n::format(texts::import_into_failed, table, e.message));
    };
    // Declared after `values`, so the bound data outlives the statement.
    auto st = c.prepare(sql);
    if (!st) return fail(wrap(st.error()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers parameters from 1, matching the ?1, ?2 marks built above.
        const int at = static_cast<int>(i + 1);
        Result<void> b = std::visit(
            [&](const auto& v) -> Result<void> {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                    // An empty BLOB is bound with a non-null pointer: a null one would store NULL.
                    static const std::uint8_t none = 0;
                    return st->bind(at, db::Blob{v.empty() ? std::span<const std::uint8_t>(&none, 0)
                                                           : std::span<const std::uint8_t>(v)});
                }
                else return st->bind(at, v);
            },
            values[i]);
        if (!b) return fail(wrap(b.error()));
    }
    // Binding alone writes nothing: the insert runs when stepped, and constraint errors surface
    // here.
    for (;;) {
        auto s = st->step();
        if (!s) return fail(wrap(s.error()));
        if (!*s) break;
    }
    return {};
}

// Tells whether two rows differ in more than their time of change. It works on copies because the
// member is erased before comparing. A member that is null in one row and absent in the other
// still counts as a difference.
bool same_row(const Row& a, const Row& b) {
    Row x = a, y = b;
    if (x.is_object()) x.erase("updated_at");
    if (y.is_object()) y.erase("updated_at");
    return x == y;
}

}  // namespace vortell::transfer
