/*
 * Cuts stored texts down to the length bounds of their columns and settings. `bounded` and
 * `bounded_setting` hold the rules for a single value and return none when there is nothing to
 * write, which covers a value that fits, a place they do not know and JSON they cannot read.
 * `bound_all` runs them over the database: a cheap SQL length test picks the rows that may be too
 * long, the rules decide, and only changed values are written back. Plain texts are simply cut,
 * while texts that may be stored phrases go through `i18n::bounded_stored`, so that a form stays a
 * form.
 */
#include "db/text_bounds.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/json.h"
#include "core/letters.h"
#include "core/phrase.h"
#include "core/utf8.h"
#include "core/util.h"
#include "models/call.h"

namespace vortell::db::text_bounds {
namespace {

// Takes the place of an agent name that shows nothing. It is written in the UI language of that
// moment and then stays as stored.
constexpr i18n::Text kUnnamedAgent{"Agent fără nume", "Unnamed agent", "Agente senza nome", "Agente sin nombre"};

// The places `bound_all` visits, in this order. A new one also needs a branch in `bounded`, or its
// values are read and never changed, and a fitting limit in `shortest_bound`. A third value names
// a role whose rows are left out: a tool's lines are a place of `stored_texts`.
constexpr std::array<Place, 26> kPlaces{{
    {"calls", "agent_name"},
    {"calls", "from_number"},
    {"calls", "to_number"},
    {"calls", "forwarded_from"},
    {"calls", "trunk"},
    {"calls", "summary"},
    {"calls", "extracted"},
    {"calls", "outcome_reason"},
    {"call_turns", "text", "tool"},
    {"call_turns", "meta"},
    {"agents", "name"},
    {"agents", "description"},
    {"agents", "prompt"},
    {"agents", "first_message"},
    {"agents", "languages"},
    {"agents", "tools"},
    {"documents", "name"},
    {"documents", "description"},
    {"knowledge_folders", "name"},
    {"knowledge_folders", "description"},
    {"agents", "webhooks"},
    {"numbers", "label"},
    {"numbers", "e164"},
    {"numbers", "fallback_number"},
    {"numbers", "last_forwarded_from"},
    {"sip_accounts", "label"},
}};

// The settings that hold texts, with the bound of each (a price list: its rates' texts).
struct SettingBound {
    std::string_view key;
    std::size_t max_chars;
};
constexpr std::array<SettingBound, 6> kSettingTexts{{
    {"timezone", kTimeZoneChars},
    {"audio_input_device", kDeviceNameChars},
    {"audio_output_device", kDeviceNameChars},
    {"public_url", kAddressChars},
    {"local_llm_endpoint", kAddressChars},
    {"alert_phone", kPhoneChars},
}};
// Apart from the table above because its value is an array of rate objects and not one string.
constexpr std::string_view kPricingKey = "pricing";

// Goes by the column name alone, whatever the table. `bounded` and `shortest_bound` both ask here,
// which keeps the SQL test and the cut on the same bound.
bool is_phone(std::string_view column) {
    return column == "from_number" || column == "to_number" || column == "forwarded_from" || column == "e164" ||
           column == "fallback_number" || column == "last_forwarded_from";
}

bool is_label(std::string_view table, std::string_view column) {
    return column == "trunk" || (column == "label" && (table == "numbers" || table == "sip_accounts"));
}

// Counts characters and not bytes, so a letter of several bytes is never split: "ață" takes 5
// bytes, and cut to 2 characters it keeps 3. What is kept is a prefix, so equal sizes mean an
// unchanged text.
bool cut_in_place(std::string& text, std::size_t max_chars) {
    const auto kept = utf8::first_scalars(text, max_chars);
    if (kept.size() == text.size()) return false;
    text.resize(kept.size());
    return true;
}

// A stored text read as a stored phrase (core/phrase.h): each sentence cut, a form kept a form.
bool bound_stored_in_place(std::optional<std::string>& text, std::size_t max_chars) {
    // An absent text stays absent and counts as unchanged.
    if (!text) return false;
    // The result is compared as a whole and not by size, because a damaged or nested form may be
    // rewritten even where no sentence was too long.
    std::string kept = i18n::bounded_stored(*text, max_chars);
    if (kept == *text) return false;
    *text = std::move(kept);
    return true;
}

// A JSON column read as `T`, bounded by `bound`, and written again when that changed it.
template <class T, class F>
std::optional<std::string> bounded_json(std::string_view value, F&& bound) {
    // A value that does not parse, or does not read as `T`, is left as stored. The column is
    // written anew only when `bound` reports a change, so a value within its bounds keeps its
    // exact text.
    auto parsed = json::parse(value);
    if (!parsed) return std::nullopt;
    auto typed = json::read<T>(*parsed);
    if (!typed || !bound(*typed)) return std::nullopt;
    try {
        return json::to_text(*typed);
    } catch (const std::exception&) {
        // A failure to write the JSON leaves this one value as it was, instead of ending the pass
        // over all the others.
        return std::nullopt;
    }
}

std::optional<std::string> bounded_text(std::string_view value, std::size_t max_chars) {
    std::string out(value);
    if (!cut_in_place(out, max_chars)) return std::nullopt;
    return out;
}

// A text that may be a stored form (someone's words with the masks of every UI language): each
// sentence cut, a form kept a form.
bool bound_words_in_place(std::string& text, std::size_t max_chars) {
    std::string kept = i18n::bounded_stored(text, max_chars);
    if (kept == text) return false;
    text = std::move(kept);
    return true;
}

std::optional<std::string> bounded_words(std::string_view value, std::size_t max_chars) {
    std::string out(value);
    if (!bound_words_in_place(out, max_chars)) return std::nullopt;
    return out;
}

// What makes a value of a place shorter than its smallest bound need no pass.
std::size_t shortest_bound(const Place& p) {
    // The limit goes into SQL as length(column) > n, where SQLite counts characters. It may be
    // lower than the real bound, which only reads more rows, but never higher, or texts that are
    // too long would be passed over.
    if (p.table == "calls" && p.column == "agent_name") return kAgentNameChars;
    // A short name may still have spaces round it or show nothing, so length alone cannot rule it
    // out.
    if (p.table == "agents" && p.column == "name") return 0;  // trimmed as well
    if (p.column == "description") return p.table == "agents" ? kAgentDescriptionChars : kKnowledgeDescriptionChars;
    if (p.column == "summary") return kSummaryChars;
    if (p.column == "outcome_reason") return kOutcomeReasonChars;
    if (p.column == "prompt") return kPromptChars;
    if (p.column == "first_message") return kGreetingChars;
    if (p.table == "call_turns" && p.column == "text") return kTurnChars;
    if (p.table == "documents" && p.column == "name") return kDocumentNameChars;
    if (p.table == "knowledge_folders" && p.column == "name") return kFolderNameChars;
    if (is_phone(p.column)) return kPhoneChars;
    if (is_label(p.table, p.column)) return kLabelChars;
    // JSON columns: a list of 51 empty fields is already longer than this.
    return 64;
}

}  // namespace

const std::span<const Place> PLACES{kPlaces};

std::string cut(std::string_view text, std::size_t max_chars) { return std::string(utf8::first_scalars(text, max_chars)); }

// Both counts must hold, since one visible letter can take several scalars, as an e followed by a
// combining accent takes two. The scalar bound stops a name of few letters that carry very many
// marks.
bool name_within(std::string_view name) {
    return utf8::scalar_count(name) <= kAgentNameScalars && letters::count(name) <= kAgentNameChars;
}

std::string cut_name(std::string_view name) { return std::string(letters::first(name, kAgentNameChars, kAgentNameScalars)); }

std::string unnamed_agent() { return kUnnamedAgent.str(); }

Result<void> check_length(std::string_view text, std::size_t max_chars, const i18n::Text& field) {
    return models::check_length(text, max_chars, field);
}

// Leaves the name alone, which has rules of its own in `bounded`. Returns whether any text was
// cut.
bool bound_agent_texts(models::AgentInput& a) {
    bool changed = cut_in_place(a.description, kAgentDescriptionChars);
    // The cut stands before `|| changed` on purpose: the other way round, the first change would
    // short-circuit all later cuts. The same order is kept wherever `changed` is gathered.
    changed = cut_in_place(a.prompt, kPromptChars) || changed;
    changed = cut_in_place(a.first_message, kGreetingChars) || changed;
    for (auto& p : a.languages) {
        changed = cut_in_place(p.prompt, kPromptChars) || changed;
        changed = cut_in_place(p.first_message, kGreetingChars) || changed;
        changed = cut_in_place(p.goodbye_message, kGreetingChars) || changed;
    }
    for (auto& t : a.tools) {
        changed = cut_in_place(t.description, kToolDescriptionChars) || changed;
        for (auto& param : t.params) changed = cut_in_place(param.description, kParamDescriptionChars) || changed;
    }
    return changed;
}

bool bound_extracted(std::vector<models::ExtractedField>& fields) {
    bool changed = false;
    // Fields past the limit are dropped from the end, before the loop, so that no work goes into
    // them.
    if (fields.size() > kExtractedFields) {
        fields.resize(kExtractedFields);
        changed = true;
    }
    for (auto& f : fields) {
        changed = cut_in_place(f.key, kExtractedKeyChars) || changed;
        changed = cut_in_place(f.label, kExtractedLabelChars) || changed;
        // Only the value may be a stored form with masks; key and label are cut as plain text.
        changed = bound_words_in_place(f.value, kExtractedValueChars) || changed;
    }
    return changed;
}

// The caller passes one text value and writes only when it gets one back. An unknown table or
// column falls through to none, the same answer as for a value that fits.
std::optional<std::string> bounded(std::string_view table, std::string_view column, std::string_view value) {
    if (table == "calls") {
        if (column == "agent_name") {
            // A call keeps the agent's name as it was: it is only cut, neither trimmed nor
            // replaced when blank, unlike the name in `agents`.
            if (name_within(value)) return std::nullopt;
            return cut_name(value);
        }
        if (is_phone(column)) return bounded_text(value, kPhoneChars);
        if (is_label(table, column)) return bounded_text(value, kLabelChars);
        if (column == "summary") return bounded_words(value, kSummaryChars);
        if (column == "outcome_reason") {
            std::optional<std::string> out(std::in_place, value);
            if (!bound_stored_in_place(out, kOutcomeReasonChars)) return std::nullopt;
            return out;
        }
        if (column == "extracted") {
            return bounded_json<std::vector<models::ExtractedField>>(value, [](auto& f) { return bound_extracted(f); });
        }
    } else if (table == "call_turns") {
        if (column == "text") return bounded_words(value, kTurnChars);
        if (column == "meta") {
            // A tool's arguments are its words; its result may be the system's own sentence, kept
            // as a stored form.
            return bounded_json<models::TurnMeta>(value, [](models::TurnMeta& m) {
                // Two separate constants, so that the result is cut even when the arguments
                // already changed; joined in one `||` expression, the second cut would be skipped.
                const bool args = m.tool_args && cut_in_place(*m.tool_args, kTurnChars);
                const bool result = m.tool_result && bound_words_in_place(*m.tool_result, kTurnChars);
                return args || result;
            });
        }
    } else if (table == "agents") {
        if (column == "name") {
            // As `agent_create` takes a name: trimmed, within its bound, never blank.
            std::string name(util::trim(cut_name(util::trim(value))));
            // Tested after trimming and cutting, since it is the name to be stored that must show
            // something.
            if (letters::invisible(name)) name = unnamed_agent();
            if (name == value) return std::nullopt;
            return name;
        }
        if (column == "description") return bounded_text(value, kAgentDescriptionChars);
        if (column == "prompt") return bounded_text(value, kPromptChars);
        if (column == "first_message") return bounded_text(value, kGreetingChars);
        if (column == "languages") {
            return bounded_json<std::vector<models::LanguageProfile>>(value, [](auto& list) {
                // A scratch agent that holds just this list lets the column share the rules of
                // `bound_agent_texts`. The list is moved in and must be moved back before
                // returning, or an empty one would be written.
                models::AgentInput a;
                a.languages = std::move(list);
                const bool changed = bound_agent_texts(a);
                list = std::move(a.languages);
                return changed;
            });
        }
        if (column == "tools") {
            return bounded_json<std::vector<models::ToolDef>>(value, [](auto& list) {
                models::AgentInput a;
                a.tools = std::move(list);
                const bool changed = bound_agent_texts(a);
                list = std::move(a.tools);
                return changed;
            });
        }
        if (column == "webhooks") {
            return bounded_json<models::AgentWebhooks>(value, [](models::AgentWebhooks& w) {
                bool changed = false;
                // Both addresses are optional: the first star reaches the optional, the second its
                // text.
                for (auto* url : {&w.pre_call_url, &w.post_call_url}) {
                    if (*url) changed = cut_in_place(**url, kAddressChars) || changed;
                }
                return changed;
            });
        }
    } else if (table == "numbers" || table == "sip_accounts") {
        if (is_phone(column)) return bounded_text(value, kPhoneChars);
        if (is_label(table, column)) return bounded_text(value, kLabelChars);
    } else if (table == "documents") {
        if (column == "name") return bounded_text(value, kDocumentNameChars);
        if (column == "description") return bounded_text(value, kKnowledgeDescriptionChars);
    } else if (table == "knowledge_folders") {
        if (column == "name") return bounded_text(value, kFolderNameChars);
        if (column == "description") return bounded_text(value, kKnowledgeDescriptionChars);
    }
    return std::nullopt;
}

// The value is JSON, so even a plain text setting arrives in quotes and must be parsed before its
// characters are counted.
std::optional<std::string> bounded_setting(std::string_view key, std::string_view value) {
    auto parsed = json::parse(value);
    if (!parsed) return std::nullopt;
    json::Value& v = *parsed;
    bool changed = false;
    auto cut_string = [&](json::Value& s, std::size_t max_chars) {
        // A value of another type is left alone; this function bounds lengths and does not check
        // types.
        if (s.is_string()) changed = cut_in_place(s.get_ref<std::string&>(), max_chars) || changed;
    };
    if (key == kPricingKey) {
        if (!v.is_array()) return std::nullopt;
        for (auto& rate : v) {
            // An entry that is not an object is passed over and stays in the list, so the number
            // of rates never changes.
            if (!rate.is_object()) continue;
            if (const auto it = rate.find("provider"); it != rate.end()) cut_string(*it, kPriceProviderChars);
            if (const auto it = rate.find("model"); it != rate.end()) cut_string(*it, kPriceModelChars);
        }
    } else {
        const auto* bound = std::find_if(kSettingTexts.begin(), kSettingTexts.end(), [&](const auto& b) { return b.key == key; });
        if (bound == kSettingTexts.end()) return std::nullopt;
        cut_string(v, bound->max_chars);
    }
    if (!changed) return std::nullopt;
    try {
        return json::dump(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// The settings that hold texts: only a value longer than the smallest bound may need a cut.
Result<void> bound_settings(Conn& conn) {
    // Collected first and written after the loop, because updating a table while a SELECT still
    // steps through it can make SQLite skip rows or return them again.
    std::vector<std::pair<std::string, std::string>> changes;
    // Built from the same constants `bounded_setting` uses, so a key added to the table is read
    // here as well.
    std::string keys = fmt::format("'{}'", kPricingKey);
    for (const auto& b : kSettingTexts) keys += fmt::format(", '{}'", b.key);
    // The length is that of the JSON text, quotes and escapes included, which is never shorter
    // than the string inside. The test therefore misses nothing as long as kTimeZoneChars is the
    // smallest bound of all the settings, those of the rates included.
    auto st = VT_TRY(conn.prepare(fmt::format(
        "SELECT key, value FROM settings WHERE typeof(value) = 'text' AND length(value) > {} AND key IN ({})",
        kTimeZoneChars, keys)));
    while (VT_TRY(st.step())) {
        const auto row = st.row();
        const auto key = VT_TRY(row.text(0));
        if (auto kept = bounded_setting(key, VT_TRY(row.text(1)))) changes.emplace_back(key, std::move(*kept));
    }
    for (const auto& [key, value] : changes) VT_CHECK(conn.execute("UPDATE settings SET value = ?2 WHERE key = ?1", key, value));
    return {};
}

}  // namespace

// Needs an open transaction, so that the cuts in the settings and in all places are kept or
// dropped together.
Result<void> bound_all(Conn& conn) {
    conn.assert_in_transaction();
    VT_CHECK(bound_settings(conn));
    for (const Place& p : PLACES) {
        // `IS NOT` also lets through rows whose role is NULL; with `!=` the comparison would be
        // NULL and they would be left out.
        const std::string sql = fmt::format(
            "SELECT rowid, \"{1}\" FROM \"{0}\" WHERE typeof(\"{1}\") = 'text' AND length(\"{1}\") > {2}{3}", p.table,
            p.column, shortest_bound(p), p.except_role.empty() ? "" : " AND role IS NOT ?1");
        struct Change {
            std::int64_t rowid;
            std::string value;
        };
        std::vector<Change> changes;
        auto st = VT_TRY(conn.prepare(sql));
        // Bound only when the statement has the parameter; without an excluded role there is no ?1
        // in it.
        if (!p.except_role.empty()) VT_CHECK(st.bind(1, p.except_role));
        while (VT_TRY(st.step())) {
            const auto row = st.row();
            // The SQL test only picks candidates; a row `bounded` finds in order is not written at
            // all.
            if (auto kept = bounded(p.table, p.column, VT_TRY(row.text(1)))) changes.push_back({VT_TRY(row.i64(0)), std::move(*kept)});
        }
        if (changes.empty()) continue;
        const std::string update = fmt::format("UPDATE \"{}\" SET \"{}\" = ?2 WHERE rowid = ?1", p.table, p.column);
        for (const auto& c : changes) VT_CHECK(conn.execute(update, c.rowid, c.value));
    }
    return {};
}

}  // namespace vortell::db::text_bounds
