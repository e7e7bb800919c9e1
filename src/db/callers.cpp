// Caller history, positions, groups and names, all read by `caller_key`.
//
// A caller's facts (count, first and last contact, number, name) always cover all of the
// caller's calls; the lists follow the filter. A call without a key is a caller of its own.
#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "core/util.h"
#include "core/utf8.h"
#include "db/call_impl.h"
#include "db/calls.h"
#include "db/encoding.h"

namespace vortell::db::calls {

using models::Call;

namespace {

// Entries must be written as normalise_key leaves them: one with a space or a hyphen would never
// match.
constexpr std::array<std::string_view, 12> kNameKeys = {
    "nume",          "name",         "numele",       "full_name",     "nume_client",
    "client_name",   "caller_name",  "nume_complet", "nume_apelant",  "customer_name",
    "nume_si_prenume", "numele_clientului"};

constexpr std::size_t kNameMaxChars = 80;

// Brings the spellings of one key together: " nume client " and "nume-client" both become
// "nume_client".
std::string normalise_key(std::string_view text) {
    std::string out = util::ro_fold(util::trim(text));
    for (char& ch : out) {
        if (ch == ' ' || ch == '-') ch = '_';
    }
    return out;
}

// The whole key must match, not a part of it: "nume_client" counts, "nume_client_2" does not.
bool is_name_key(std::string_view text) {
    const auto k = normalise_key(text);
    return std::find(kNameKeys.begin(), kNameKeys.end(), k) != kNameKeys.end();
}

// Fields that cannot be parsed read as no fields, so one damaged row does not fail the names of
// all the callers asked for.
std::vector<models::ExtractedField> fields_or_empty(std::string_view text) {
    auto r = json::from_text<std::vector<models::ExtractedField>>(util::utf8_lossy(text));
    return r ? std::move(*r) : std::vector<models::ExtractedField>{};
}

// An absent size takes the default; a given one is brought into 1 to 200, so 0 becomes 1 and 500
// becomes 200.
std::uint32_t bounded_size(std::optional<std::uint32_t> size, std::uint32_t def) {
    if (!size) return def;
    return std::clamp<std::uint32_t>(*size, 1, 200);
}


}  // namespace

// The first field in order that has both a value and a name key wins. Blank values are passed over
// first, so an empty "nume" does not hide a filled "client_name" after it.
std::optional<std::string> name_of(const std::vector<models::ExtractedField>& fields) {
    for (const auto& f : fields) {
        const auto value = util::trim(f.value);
        if (value.empty()) continue;
        // Either the key or the label may mark the field as a name. A long value is cut without an
        // ellipsis.
        if (is_name_key(f.key) || is_name_key(f.label)) return std::string(utf8::first_scalars(value, kNameMaxChars));
    }
    return std::nullopt;
}

// Calls are read newest first and the first name found for a key stays, so an older call gives the
// name only when no newer one did. A key without any name is missing from the result.
Result<std::unordered_map<std::string, std::string>> names_for_keys(
    Conn& conn, const std::vector<std::string>& keys) {
    std::unordered_map<std::string, std::string> out;
    if (keys.empty()) return out;
    // Counts distinct keys: with a repeated key in the list, `out` could never grow to the list's
    // own size and the early stop below would not work.
    const std::unordered_set<std::string> wanted(keys.begin(), keys.end());
    const auto list = VT_TRY(to_json(keys));
    // Rows with no fields are left out here, before any parsing; '[]' is what insert writes for a
    // new call.
    auto st = VT_TRY(conn.prepare(
        "SELECT c.caller_key, c.extracted FROM calls c WHERE c.caller_key IN (SELECT value FROM "
        "json_each(?1)) AND typeof(c.extracted) = 'text' AND c.extracted != '[]' ORDER BY c.started_at DESC"));
    VT_CHECK(st.bind(1, list));
    // The size is checked before the step, so reading ends once each key has its name.
    while (out.size() < wanted.size() && VT_TRY(st.step())) {
        const auto row = st.row();
        auto key = VT_TRY(row.text(0));
        // A newer call already named this caller, so the older fields need not be parsed.
        if (out.contains(key)) continue;
        auto text = VT_TRY(row.text(1));
        if (auto name = name_of(fields_or_empty(text))) out.emplace(std::move(key), std::move(*name));
    }
    return out;
}

// For one caller's calls a, b and c, started at 100, 200 and 200, b gets total 3, seq 2 and
// previous_at 100, while c gets seq 3 and previous_at 200. A call without a key gets total 1, seq
// 1 and no previous. The rows come in no set order and an unknown id gives none, so results are
// matched by `call_id`.
Result<std::vector<models::CallerInfo>> caller_info(Conn& conn, const std::vector<std::string>& ids) {
    const auto list = VT_TRY(to_json(ids));
    // Calls of one caller are ordered by start, then id; `seq` counts those at or before the call.
    return conn.query_all(
        fmt::format(
            "SELECT c.id, NOT ({0}), "
            "CASE WHEN {0} THEN 1 ELSE (SELECT COUNT(*) FROM calls x WHERE "
            "x.caller_key = c.caller_key) END, "
            "CASE WHEN {0} THEN 1 ELSE (SELECT COUNT(*) FROM calls x WHERE "
            "x.caller_key = c.caller_key AND (x.started_at < c.started_at OR (x.started_at = "
            "c.started_at AND x.id <= c.id))) END, "
            "CASE WHEN {0} THEN NULL ELSE (SELECT MAX(CASE WHEN typeof(x.started_at) = "
            "'integer' THEN x.started_at END) FROM calls x "
            "WHERE x.caller_key = c.caller_key AND (x.started_at < c.started_at OR (x.started_at = "
            "c.started_at AND x.id < c.id))) END "
            "FROM calls c WHERE c.id IN (SELECT value FROM json_each(?1))",
            NO_CALLER_KEY),
        [](const Row& r) -> Result<models::CallerInfo> {
            models::CallerInfo info;
            info.call_id = VT_TRY(r.text(0));
            info.grouped = VT_TRY(r.boolean(1));
            info.total = count_value(VT_TRY(r.i64(2)));
            info.seq = count_value(VT_TRY(r.i64(3)));
            info.previous_at = VT_TRY(r.opt_i64(4));
            return info;
        },
        list);
}

// The page and its size come from the arguments; those in the filter play no part here.
Result<models::CallerHistory> caller_history(Conn& conn, std::string_view call_id,
                                             const std::optional<models::CallFilter>& filter,
                                             std::optional<std::uint32_t> page,
                                             std::optional<std::uint32_t> page_size) {
    models::CallerHistory h;
    // Page 0 is read as page 1, which also keeps the unsigned `page - 1` below from wrapping.
    h.calls.page = std::max<std::uint32_t>(page.value_or(1), 1);
    h.calls.page_size = bounded_size(page_size, 50);

    // An unknown id ends here as not found, before the key query, which expects its row to exist.
    const Call call = VT_TRY(get(conn, call_id));
    // A key stored as anything but text reads as none, as in the lists: the call is a caller of
    // its own.
    const auto key = VT_TRY(conn.query_one(
        "SELECT CASE WHEN typeof(caller_key) = 'text' THEN caller_key END FROM calls WHERE id = ?1",
        [](const Row& r) { return r.opt_text(0); }, call_id));

    Where w = build_where(filter.value_or(models::CallFilter{}));
    // A call without a key is matched by its own id, so its list holds that one call, or nothing
    // when the filter leaves it out. The value is appended last to keep the filter's placeholder
    // numbers right.
    w.params.push_back(key ? *key : std::string(call_id));
    w.sql = and_clause(w.sql, fmt::format("{} = ?{}", key ? "c.caller_key" : "c.id",
                                          w.params.size()));
    {
        auto st = VT_TRY(prepare_bound(conn, "SELECT COUNT(*) FROM calls c " + w.sql, w.params));
        if (VT_TRY(st.step())) h.calls.total = count_value(VT_TRY(st.row().i64(0)));
    }
    {
        // Both factors are widened before the multiplication: a very high page number times 200
        // would overflow 32 bits.
        const auto offset =
            static_cast<std::uint64_t>(h.calls.page - 1) * static_cast<std::uint64_t>(h.calls.page_size);
        auto st = VT_TRY(prepare_bound(
            conn,
            fmt::format("SELECT {} FROM calls c {} ORDER BY c.started_at DESC, c.id LIMIT {} OFFSET {}",
                        list_cols(), w.sql, h.calls.page_size, offset),
            w.params));
        while (VT_TRY(st.step())) h.calls.items.push_back(list_item(VT_TRY(from_row(st.row()))));
    }

    // The source is that of the call asked about, even if the caller's other calls came another
    // way.
    h.source = call.source;
    if (!key) {
        h.number = call.from_number;
        h.name = name_of(call.extracted);
        h.calls_total = 1;
        h.first_at = call.started_at;
        h.last_at = call.started_at;
        h.grouped = false;
        return h;
    }
    {
        // This query leaves the filter out, so `calls_total` may be higher than the list's own
        // total. The COALESCE turns a missing earliest or latest start into 0.
        auto st = VT_TRY(conn.prepare(
            fmt::format("SELECT COUNT(*), COALESCE(MIN({0}), 0), COALESCE(MAX({0}), 0) FROM calls c WHERE "
                        "caller_key = ?1", STARTED_AT)));
        VT_CHECK(st.bind(1, *key));
        if (VT_TRY(st.step())) {
            const auto row = st.row();
            h.calls_total = count_value(VT_TRY(row.i64(0)));
            h.first_at = VT_TRY(row.i64(1));
            h.last_at = VT_TRY(row.i64(2));
        }
    }
    // The newest call decides, even when it has no number; older calls are not searched for one.
    auto number = VT_TRY(conn.query_opt(
        "SELECT from_number FROM calls WHERE caller_key = ?1 ORDER BY started_at DESC LIMIT 1",
        [](const Row& r) { return r.opt_text(0); }, *key));
    // The outer optional says whether a row was found, the inner one whether its number was set;
    // both cases of absence become one.
    h.number = number ? *number : std::nullopt;
    // Unlike the number, the name may come from an older call.
    auto names = VT_TRY(names_for_keys(conn, {*key}));
    if (auto it = names.find(*key); it != names.end()) h.name = it->second;
    h.grouped = true;
    return h;
}

// One query picks the page of groups, the next loads each group's newest call, and a few more
// gather facts for all keys of the page at once, so the number of queries does not grow with the
// page. The loop at the end joins them by call id and caller key.
Result<models::CallerGroupPage> groups(Conn& conn, const models::CallFilter& filter, bool by_calls) {
    models::CallerGroupPage out;
    out.page = filter.effective_page();
    out.page_size = filter.effective_page_size();
    const Where w = build_where(filter);
    {
        // Paging runs over groups, so `total` counts distinct group keys while `calls` counts the
        // matching calls themselves.
        auto st = VT_TRY(prepare_bound(
            conn, fmt::format("SELECT COUNT(*), COUNT(DISTINCT {}) FROM calls c {}", GROUP_KEY, w.sql),
            w.params));
        if (VT_TRY(st.step())) {
            out.calls = count_value(VT_TRY(st.row().i64(0)));
            out.total = count_value(VT_TRY(st.row().i64(1)));
        }
    }

    std::vector<GroupRow> rows;
    {
        // The query has a single MAX, and SQLite then takes the bare columns `c.id` and
        // `c.caller_key` from the row that holds the maximum: the id is that of the group's newest
        // matching call. A second MIN or MAX here would end that guarantee. The group key closes
        // both orders, so ties do not move between pages.
        const auto sql = fmt::format(
            "SELECT {} AS g, c.id, c.caller_key, MAX({}) AS last_at, COUNT(*) AS n, "
            "COALESCE(SUM(CASE WHEN typeof(c.duration_ms) = 'integer' THEN c.duration_ms END), 0), "
            "SUM(c.recording_path IS NOT NULL) > 0, "
            "SUM(c.forwarded_from IS NOT NULL) > 0, SUM(c.status = 'live') > 0 FROM calls c {} "
            "GROUP BY g ORDER BY {} LIMIT {} OFFSET {}",
            GROUP_KEY, STARTED_AT, w.sql, by_calls ? "n DESC, last_at DESC, g" : "last_at DESC, g",
            out.page_size, filter.offset());
        auto st = VT_TRY(prepare_bound(conn, sql, w.params));
        while (VT_TRY(st.step())) {
            const auto r = st.row();
            GroupRow g;
            // The group's key is text (GROUP_KEY); its id may be stored damaged and is read as
            // the lists read it.
            g.id = key_text(r, 1);
            // A key stored as anything but text leaves the group without one, and it is then
            // treated as a single call.
            if (r.storage(2) == StorageClass::text) g.caller_key = VT_TRY(r.text(2));
            // Column 3, the last start, serves the ordering alone and is not read.
            g.n = count_value(VT_TRY(r.i64(4)));
            g.duration_ms = VT_TRY(r.i64(5));
            g.has_recording = VT_TRY(r.boolean(6));
            g.forwarded = VT_TRY(r.boolean(7));
            g.live = VT_TRY(r.boolean(8));
            rows.push_back(std::move(g));
        }
    }
    std::vector<std::string> ids;
    std::vector<std::string> keys;
    for (const auto& g : rows) {
        ids.push_back(g.id);
        if (g.caller_key) keys.push_back(*g.caller_key);
    }
    // The map has no order; the order of the page is kept by `rows`.
    const auto calls = VT_TRY(calls_by_ids(conn, ids, true));

    std::unordered_map<std::string, std::uint64_t> totals;
    std::unordered_map<std::string, std::vector<std::string>> agents;
    std::unordered_set<std::string> failing;
    if (!keys.empty()) {
        const auto key_list = VT_TRY(to_json(keys));
        {
            // These totals cover all of the caller's calls, whereas a group's `n` counts those
            // that pass the filter.
            auto st = VT_TRY(conn.prepare(
                "SELECT caller_key, COUNT(*) FROM calls WHERE caller_key IN (SELECT value FROM "
                "json_each(?1)) GROUP BY caller_key"));
            VT_CHECK(st.bind(1, key_list));
            while (VT_TRY(st.step())) {
                totals[VT_TRY(st.row().text(0))] = count_value(VT_TRY(st.row().i64(1)));
            }
        }
        // A copy, with the key list appended after the filter's parameters. The agents and
        // failures read with it follow the filter, unlike the totals and names.
        Where kw = w;
        kw.params.push_back(key_list);
        kw.sql = and_clause(kw.sql, fmt::format("c.caller_key IN (SELECT value FROM json_each(?{}))",
                                                kw.params.size()));
        {
            // One row for each caller and agent name, latest contact first, so each caller's
            // agents end up in that order. An empty or damaged name is skipped.
            auto st = VT_TRY(prepare_bound(
                conn,
                "SELECT c.caller_key, CASE WHEN typeof(c.agent_name) = 'text' THEN c.agent_name ELSE '' END, "
                "MAX(" + std::string(STARTED_AT) + ") AS at FROM calls c " + kw.sql +
                    " GROUP BY c.caller_key, c.agent_name ORDER BY at DESC",
                kw.params));
            while (VT_TRY(st.step())) {
                auto key = VT_TRY(st.row().text(0));
                auto name = VT_TRY(st.row().text(1));
                if (!name.empty()) agents[key].push_back(std::move(name));
            }
        }
        {
            // One failed call among those that match marks the caller, even if the newest call
            // went well.
            auto st = VT_TRY(prepare_bound(
                conn,
                "SELECT DISTINCT c.caller_key FROM calls c " + kw.sql + " AND " +
                    std::string(AFTER_CALL_FAILED),
                kw.params));
            while (VT_TRY(st.step())) failing.insert(VT_TRY(st.row().text(0)));
        }
    }
    const auto names = VT_TRY(names_for_keys(conn, keys));

    for (auto& g : rows) {
        auto it = calls.find(g.id);
        // A group whose call was not read back is left out, so a page can hold fewer items than
        // its size.
        if (it == calls.end()) continue;
        models::CallerGroup cg;
        cg.last = it->second;
        cg.calls = g.n;
        cg.duration_ms = g.duration_ms;
        cg.has_recording = g.has_recording;
        cg.forwarded = g.forwarded;
        cg.live = g.live;
        cg.grouped = g.caller_key.has_value();
        if (g.caller_key) {
            const auto& key = *g.caller_key;
            auto t = totals.find(key);
            // If the separate count has no entry for the key, the filtered count stands in.
            cg.calls_total = t != totals.end() ? t->second : g.n;
            if (auto n = names.find(key); n != names.end()) cg.name = n->second;
            if (auto a = agents.find(key); a != agents.end()) cg.agents = a->second;
            cg.after_call_failed = failing.contains(key);
        } else {
            // Without a key the group is one call, so that call supplies the name, agent and
            // failure mark.
            cg.calls_total = 1;
            cg.name = name_of(cg.last.extracted);
            if (!cg.last.agent_name.empty()) cg.agents.push_back(cg.last.agent_name);
            cg.after_call_failed = cg.last.after_call_failed;
        }
        // Shortening comes last: list_item drops fields beyond kListFields and cuts values, and
        // name_of above needs them whole to find the name.
        cg.last = list_item(std::move(cg.last));
        out.items.push_back(std::move(cg));
    }
    return out;
}

}  // namespace vortell::db::calls
