// Call filters as SQL conditions, the paged call list and the full list behind the CSV export.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "core/util.h"
#include "db/call_impl.h"
#include "db/calls.h"
#include "db/encoding.h"

namespace vortell::db::calls {

using models::Call;

namespace {

// Adds one condition whose "?" placeholders all stand for the one parameter `p` (appended now).
void add_one(std::vector<std::string>& conds, Where& w, std::string_view tmpl, Param p) {
    // The push comes first, so the vector's size is the new parameter's own 1-based number: as
    // third parameter, "c.agent_id = ?" becomes "c.agent_id = ?3".
    w.params.push_back(std::move(p));
    const std::string n = std::to_string(w.params.size());
    std::string out;
    for (char ch : tmpl) {
        out += ch;
        if (ch == '?') out += n;
    }
    conds.push_back(std::move(out));
}

// The backslash is escaped too, since it is the escape sign itself: `50%_a` becomes `50\%\_a`. The
// result means this only in a LIKE that says ESCAPE '\'.
std::string like_escape(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
        out += ch;
    }
    return out;
}

// The column's text as the window shows it now: a stored phrase (which begins with the record
// separator) through `shown`, any other text as it is, without the call for every row.
std::string shown_sql(std::string_view column) {
    // A NULL column falls to the ELSE branch and stays NULL, so a caller that needs text wraps
    // this in COALESCE.
    return fmt::format("CASE WHEN substr({0}, 1, 1) = char(30) THEN shown({0}) ELSE {0} END", column);
}

}  // namespace

// The conditions are joined with AND and name the calls table as `c`, so the query that takes them
// must use that alias. With no condition `sql` stays empty. Callers may append parameters after
// these, but must not reorder them, since the placeholders are numbered.
Where build_where(const models::CallFilter& f) {
    Where w;
    std::vector<std::string> conds;
    if (f.agent_id) add_one(conds, w, "c.agent_id = ?", *f.agent_id);
    if (f.status) {
        // These two statuses match only calls without an outcome; a call that has one is found
        // through the outcome filter instead.
        const bool plain_only = *f.status == models::CallStatus::resolved ||
                                *f.status == models::CallStatus::hangup;
        add_one(conds, w, plain_only ? "c.status = ? AND c.outcome IS NULL" : "c.status = ?",
                enum_to_str(*f.status));
    }
    if (f.outcome) add_one(conds, w, "c.outcome = ?", enum_to_str(*f.outcome));
    if (f.mode) add_one(conds, w, "c.mode = ?", enum_to_str(*f.mode));
    if (f.source) add_one(conds, w, "c.source = ?", enum_to_str(*f.source));
    // The range includes its start and excludes its end, so a call on the border of two adjacent
    // ranges counts in one of them.
    if (f.from_ms) add_one(conds, w, "c.started_at >= ?", *f.from_ms);
    if (f.to_ms) add_one(conds, w, "c.started_at < ?", *f.to_ms);
    if (f.query) {
        const auto q = util::trim(*f.query);
        if (!q.empty()) {
            // The text is folded like the columns it is compared with, then escaped, and the outer
            // wildcards go on last so that they stay wildcards. All four alternatives below share
            // this one parameter.
            w.params.push_back("%" + like_escape(util::ro_fold(q)) + "%");
            const auto n = w.params.size();
            std::vector<std::string> alts = {
                fmt::format("ro_fold(c.id) LIKE ?{} ESCAPE '\\'", n),
                fmt::format("ro_fold(c.agent_name) LIKE ?{} ESCAPE '\\'", n),
                // Turns and the summary are searched in the words the window shows now (a note of
                // the system's own, a mask, in the language of now).
                fmt::format("EXISTS (SELECT 1 FROM call_turns t WHERE t.call_id = c.id AND "
                            "ro_fold({}) LIKE ?{} ESCAPE '\\')",
                            shown_sql("t.text"), n),
                fmt::format("ro_fold(COALESCE({}, '')) LIKE ?{} ESCAPE '\\'", shown_sql("c.summary"), n),
            };
            // The digits are searched apart from the text, whatever the user typed between them:
            // "0721 234" gives "0721234", which is found in a stored "+40 721 234", read as
            // "40721234".
            std::string digits;
            for (char ch : q) {
                if (ch >= '0' && ch <= '9') digits += ch;
            }
            // One or two digits would match a great many numbers, so they search the texts alone.
            // Digits need no LIKE escape.
            if (digits.size() >= 3) {
                w.params.push_back("%" + digits + "%");
                const auto m = w.params.size();
                alts.push_back(fmt::format(
                    "REPLACE(REPLACE(COALESCE(c.from_number, ''), ' ', ''), '+', '') LIKE ?{}", m));
                alts.push_back(fmt::format(
                    "REPLACE(REPLACE(COALESCE(c.to_number, ''), ' ', ''), '+', '') LIKE ?{}", m));
            }
            // The brackets keep the OR list one condition; without them AND would bind tighter and
            // a match here would bypass the other filters.
            conds.push_back("(" + fmt::format("{}", fmt::join(alts, " OR ")) + ")");
        }
    }
    if (f.tests) {
        conds.push_back("c." + std::string(*f.tests == models::TestsFilter::exclude ? REAL_CALLS
                                                                                   : TEST_CALLS));
    }
    // False means the same as absent: it does not ask for live calls.
    if (f.finished.value_or(false)) conds.push_back("c.status != 'live'");
    if (!conds.empty()) w.sql = "WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
    return w;
}

// The condition is appended as it stands, so one that holds an OR must bring its own brackets.
std::string and_clause(std::string_view sql, std::string_view condition) {
    if (sql.empty()) return "WHERE " + std::string(condition);
    return std::string(sql) + " AND " + std::string(condition);
}

// The ids travel as one JSON parameter, so their number does not change the SQL. An empty list
// matches nothing, and a repeated id matches its call once.
Result<Where> ids_where(const std::vector<std::string>& ids) {
    Where w;
    w.sql = "WHERE c.id IN (SELECT value FROM json_each(?1))";
    w.params.push_back(VT_TRY(to_json(ids)));
    return w;
}

Result<Where> selection_where(const models::CallSelection& selection) {
    using S = models::CallSelection;
    if (const auto* ids = std::get_if<S::Ids>(&selection.selected)) return ids_where(ids->ids);
    if (const auto* f = std::get_if<S::Filter>(&selection.selected)) return build_where(f->filter);
    const auto& callers = std::get<S::Callers>(selection.selected);
    auto list = VT_TRY(to_json(callers.call_ids));
    Where w = build_where(callers.filter);
    // The list goes after the filter's own parameters, whose numbers are already written into the
    // SQL.
    w.params.push_back(std::move(list));
    const auto n = w.params.size();
    // A chosen call brings in the other calls of its caller, as far as they pass the filter. A
    // call whose key is not text is matched by its id alone.
    w.sql = and_clause(
        w.sql, fmt::format("(c.id IN (SELECT value FROM json_each(?{0})) OR c.caller_key IN "
                           "(SELECT r.caller_key FROM calls r WHERE r.id IN (SELECT value FROM "
                           "json_each(?{0})) AND typeof(r.caller_key) = 'text'))",
                           n));
    return w;
}

// Parameters are bound by position from 1, which is how build_where numbered them; the vector must
// therefore be the one that belongs to this SQL.
Result<Stmt> prepare_bound(Conn& conn, std::string_view sql, const std::vector<Param>& params) {
    auto st = VT_TRY(conn.prepare(sql));
    int i = 0;
    for (const auto& p : params) {
        ++i;
        if (const auto* s = std::get_if<std::string>(&p)) {
            VT_CHECK(st.bind(i, *s));
        } else {
            VT_CHECK(st.bind(i, std::get<std::int64_t>(p)));
        }
    }
    return st;
}

namespace {
Result<std::uint64_t> count_where(Conn& conn, const std::string& sql,
                                  const std::vector<Param>& params) {
    auto st = VT_TRY(prepare_bound(conn, sql, params));
    if (!VT_TRY(st.step())) return std::uint64_t{0};
    return static_cast<std::uint64_t>(VT_TRY(st.row().i64(0)));
}
}  // namespace

namespace {

// The limit counts characters, not bytes, so a cut never splits a UTF-8 sequence. A text of
// exactly `max_chars` stays whole; a longer one ends up one character over the limit, for the
// ellipsis.
void preview(std::string& text, std::size_t max_chars) {
    const auto kept = utf8::first_scalars(text, max_chars);
    if (kept.size() == text.size()) return;
    text.resize(kept.size());
    text += "…";
}

void preview(std::optional<std::string>& text, std::size_t max_chars) {
    if (text) preview(*text, max_chars);
}

}  // namespace

// A summary read through list_cols was already cut in SQL, to kListTextChars + 1 characters. That
// one extra character is what tells preview that there was more, so the ellipsis appears.
Call list_item(Call c) {
    preview(c.summary, kListTextChars);
    preview(c.outcome_reason, kListTextChars);
    preview(c.error, kListTextChars);
    if (c.end_reason) preview(c.end_reason->detail, kListTextChars);
    if (c.webhook_status) preview(c.webhook_status->error, kListTextChars);
    if (c.extracted.size() > kListFields) c.extracted.resize(kListFields);
    for (auto& f : c.extracted) {
        preview(f.key, kListShortChars);
        preview(f.label, kListShortChars);
        preview(f.value, kListShortChars);
    }
    if (c.latency) {
        auto& switches = c.latency->switches;
        if (switches.size() > kListFields) switches.resize(kListFields);
        for (auto& sw : switches) preview(sw.cause, kListShortChars);
    }
    return c;
}

Result<models::Page<Call>> list(Conn& conn, const models::CallFilter& filter) {
    models::Page<Call> page;
    page.page = filter.effective_page();
    page.page_size = filter.effective_page_size();
    const Where w = build_where(filter);
    // The count and the page use the same conditions and parameters, so the total fits the rows
    // being paged.
    page.total = VT_TRY(count_where(conn, "SELECT COUNT(*) FROM calls c " + w.sql, w.params));
    // The id settles equal start times; without it such calls could change places between pages
    // and be shown twice or missed.
    const std::string sql = fmt::format(
        "SELECT {} FROM calls c {} ORDER BY c.started_at DESC, c.id LIMIT {} OFFSET {}",
        list_cols(), w.sql, page.page_size, filter.offset());
    auto st = VT_TRY(prepare_bound(conn, sql, w.params));
    while (VT_TRY(st.step())) page.items.push_back(list_item(VT_TRY(from_row(st.row()))));
    return page;
}

// This reads all matching calls, unpaged and with their texts uncut. The caller's total ignores
// the filter and is empty for a call without a key.
Result<std::vector<CallWithTotal>> list_all_with_caller_totals(Conn& conn,
                                                               const models::CallFilter& filter) {
    const Where w = build_where(filter);
    const std::string sql = fmt::format(
        "SELECT {}, CASE WHEN {} THEN NULL ELSE (SELECT COUNT(*) FROM calls x "
        "WHERE x.caller_key = c.caller_key) END FROM calls c {} ORDER BY c.started_at DESC, c.id",
        select_cols(), NO_CALLER_KEY, w.sql);
    auto st = VT_TRY(prepare_bound(conn, sql, w.params));
    std::vector<CallWithTotal> out;
    while (VT_TRY(st.step())) {
        CallWithTotal row;
        row.call = VT_TRY(from_row(st.row()));
        // Column 27 is the one right after the whole-call columns, which from_row reads as 0 to
        // 26. A column added there moves this index.
        if (auto n = VT_TRY(st.row().opt_i64(27))) row.caller_total = static_cast<std::uint64_t>(*n);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace vortell::db::calls
