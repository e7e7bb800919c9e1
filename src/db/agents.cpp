/*
 * Maps agent definitions to and from rows of the agents table. Reads select a fixed column order,
 * decode it in from_row, then let with_knowledge add access rules where the file has a table for
 * them. Insert and update check secrets, encode nested parts as JSON text, write the row, then
 * store languages and rules in separate statements. Functions that change an agent return what get
 * reads back, so callers see the stored state. The schema is probed on each call, which lets the
 * same code serve older files.
 */
#include "db/agent_impl.h"
#include "db/agents.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "db/access.h"
#include "db/cells.h"
#include "db/encoding.h"
#include "db/shapes.h"
#include "db/knowledge_access.h"

namespace vortell::db::agents {
namespace {

using models::Agent;
using models::AgentInput;

// Every read selects these twenty columns, then `languages` (or the constant '[]').
constexpr std::string_view kColumns =
    "id, name, description, status, color, first_message, prompt, language, stt, llm, tts, "
    "fallback_local, tools, webhooks, advanced, privacy, knowledge_doc_ids, created_at, updated_at, "
    "mcp_servers";

constexpr i18n::Text kTheAgent{"Agentul", "The agent", "L'agente", "El agente"};

AppError agent_not_found() { return AppError::not_found(kTheAgent.get()); }

// Maps a single-row query's missing row to the agent's own not-found error.
template <class T>
Result<T> named(Result<T> r) {
    // Other errors pass through unchanged, so a failing database is not reported as a missing
    // agent.
    if (!r && r.error().code == ErrorCode::not_found) return fail(agent_not_found());
    return r;
}

std::string select_sql(bool languages, std::string_view tail) {
    // Both forms put a value at index 20, so from_row can read by fixed position; naming an absent
    // column would make the whole statement fail.
    return fmt::format("SELECT {}, {} FROM agents {}", kColumns, languages ? "languages" : "'[]'", tail);
}

// The encoded columns shared by insert and update (parameters ?2 to ?17 and the MCP servers).
struct Encoded {
    std::string status, color, language, stt, llm, tts, tools, webhooks, advanced, privacy, doc_ids, mcp;
};

Result<Encoded> encode(Conn& conn, const AgentInput& in) {
    Encoded e;
    // Where the rules table exists this is "[]", so an update also empties the old column; the
    // rules are then written by set_rules.
    e.doc_ids = VT_TRY(legacy_ids(conn, in)).second;
    e.status = in.status == models::AgentStatus::paused ? "paused" : "active";
    e.color = enum_to_str(in.color);
    e.language = enum_to_str(in.language);
    e.stt = VT_TRY(to_json(in.stt));
    e.llm = VT_TRY(to_json(in.llm));
    e.tts = VT_TRY(to_json(in.tts));
    e.tools = VT_TRY(to_json(in.tools));
    e.webhooks = VT_TRY(to_json(in.webhooks));
    e.advanced = VT_TRY(advanced_json(in));
    e.privacy = VT_TRY(to_json(in.privacy));
    e.mcp = VT_TRY(to_json(in.mcp_servers));
    return e;
}

}  // namespace

std::string webhook_auth_account(std::string_view agent_id) { return models::webhook_auth_account(agent_id); }

// ---- probes -------------------------------------------------------------------------------------

Result<bool> has_languages(Conn& conn) {
    return VT_TRY(conn.query_i64("SELECT count(*) FROM pragma_table_info('agents') WHERE name = 'languages'")) > 0;
}

Result<bool> legacy_schema(Conn& conn) {
    return VT_TRY(conn.query_i64(
               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_access'")) == 0;
}

// The first value says whether the file lacks the rules table; the second is the text to store in
// knowledge_doc_ids.
Result<std::pair<bool, std::string>> legacy_ids(Conn& conn, const AgentInput& input) {
    const bool legacy = VT_TRY(legacy_schema(conn));
    if (!legacy) return std::make_pair(false, std::string("[]"));
    return std::make_pair(true, VT_TRY(to_json(input.knowledge_doc_ids)));
}

// ---- the advanced column ------------------------------------------------------------------------

Result<std::string> advanced_json(const AgentInput& input) {
    try {
        json::Value object = json::to_value(input.advanced);
        // Added after the AgentAdvanced fields, so these two keys would replace a field of the
        // same name.
        object["after_call"] = json::to_value(input.after_call);
        object["fallbacks"] = json::to_value(input.fallbacks);
        return json::dump(object);
    } catch (const std::exception& e) {
        // A throw from conversion or dumping becomes an error value here, since callers handle
        // only Result.
        return fail(AppError::json(e.what()));
    }
}

namespace {

// The lenient members of the advanced object: a missing or unreadable one gives its default.
template <class T>
T member_or_default(const json::Value& object, const char* key) {
    // An array, number or null has no members to look up, so it gives the default before find is
    // tried.
    if (!object.is_object()) return T{};
    auto it = object.find(key);
    if (it == object.end()) return T{};
    auto v = json::read<T>(*it);
    return v ? std::move(*v) : T{};
}

}  // namespace

models::StageFallbacks fallbacks_of(std::string_view advanced_text) {
    auto v = json::parse(advanced_text);
    return v ? member_or_default<models::StageFallbacks>(*v, "fallbacks") : models::StageFallbacks{};
}

models::AfterCall after_call_of(std::string_view advanced_text) {
    auto v = json::parse(advanced_text);
    if (!v || !v->is_object()) return models::AfterCall{};
    const auto it = v->find("after_call");
    // Decoded by from_stored, the same call from_row makes, so both paths read a stored value
    // alike.
    return it == v->end() ? models::AfterCall{} : models::AfterCall::from_stored(*it);
}

// ---- reading ------------------------------------------------------------------------------------

Result<Agent> from_row(const Row& row) {
    std::string id = key_text(row, 0);
    const Cells cells(row, "agents", id);
    AgentInput in;
    // A stage that does not read is one to choose again: the agent editor asks for it.
    in.stt = cells.json_or_default<models::StageConfig>(8);
    in.llm = cells.json_or_default<models::StageConfig>(9);
    in.tts = cells.json_or_default<models::StageConfig>(10);
    in.name = cells.text(1);
    in.description = cells.text(2);
    // A status that names none reads as paused, as the queries that count active agents see it.
    in.status = cells.enumeration<models::AgentStatus>(3).value_or(models::AgentStatus::paused);
    // An unreadable colour keeps the one a fresh AgentInput starts with; language does the same.
    in.color = cells.enumeration<models::AgentColor>(4).value_or(in.color);
    in.first_message = cells.text(5);
    in.prompt = cells.text(6);
    in.language = cells.enumeration<models::AgentLanguage>(7).value_or(in.language);
    // Older files supply the constant '[]' here, which reads as no profiles.
    in.languages = cells.json_or_default<std::vector<models::LanguageProfile>>(20);
    in.fallback_local = cells.boolean(11);
    // The advanced column is parsed once for its three readers; each reads what it can of it.
    const json::Value advanced = cells.value(14).value_or(json::Value::object());
    in.fallbacks = member_or_default<models::StageFallbacks>(advanced, "fallbacks");
    in.tools = cells.json_or_default<std::vector<models::ToolDef>>(12);
    in.webhooks = cells.json_or_default<models::AgentWebhooks>(13);
    // If this read fails, in.advanced keeps its defaults and the damage is reported, while
    // fallbacks and after_call, taken separately from the same parsed value, are still used.
    if (auto adv = json::read<models::AgentAdvanced>(advanced)) {
        in.advanced = std::move(*adv);
    } else {
        cells.report(14, Damage::wrong_shape);
    }
    if (advanced.is_object()) {
        if (auto it = advanced.find("after_call"); it != advanced.end()) in.after_call = models::AfterCall::from_stored(*it);
    }
    // Privacy rules that do not read delete nothing and keep nothing personal until the owner
    // sets them again: reading them as the defaults could purge calls kept for longer than the
    // application's retention, or record the calls of an agent that records none.
    if (auto privacy = cells.json<models::AgentPrivacy>(15)) {
        in.privacy = std::move(*privacy);
    } else {
        in.privacy = shapes::unread_privacy();
    }
    // This list is final only without the rules table; otherwise with_knowledge overwrites it.
    in.knowledge_doc_ids = cells.json_or_default<std::vector<std::string>>(16);
    in.mcp_servers = cells.json_or_default<std::vector<models::AgentMcpServer>>(19);
    // Both times are read before the return statement moves id away, because cells was built with
    // it.
    const auto created = cells.i64(17);
    const auto updated = cells.i64(18);
    return Agent::build(std::move(id), std::move(in), created, updated);
}

Result<void> with_knowledge(Conn& conn, std::vector<Agent>& agents) {
    // Returning early spares an empty list the schema probe and the loading of the tree.
    if (agents.empty()) return {};
    // The list that from_row took from knowledge_doc_ids stands as it is.
    if (VT_TRY(legacy_schema(conn))) return {};
    // Loaded once for the whole batch; the rules are fetched agent by agent.
    const auto tree = VT_TRY(knowledge::AccessTree::load(conn));
    for (auto& a : agents) {
        a.input.knowledge_access = VT_TRY(knowledge_access::rules(conn, a.id));
        // The document list is derived from the rules just read, so it depends on the assignment
        // above.
        a.input.knowledge_doc_ids = tree.effective(a.input.knowledge_access);
    }
    return {};
}

Result<Agent> get(Conn& conn, std::string_view id) {
    const bool langs = VT_TRY(has_languages(conn));
    auto agent = VT_TRY(named(conn.query_one(select_sql(langs, "WHERE id = ?1"), from_row, id)));
    // Wrapped in a one-element vector so that get and list share the same knowledge step.
    std::vector<Agent> one{std::move(agent)};
    VT_CHECK(with_knowledge(conn, one));
    return std::move(one.front());
}

Result<std::vector<Agent>> list(Conn& conn) {
    const bool langs = VT_TRY(has_languages(conn));
    auto all = VT_TRY(conn.query_all(select_sql(langs, "ORDER BY created_at ASC"), from_row));
    VT_CHECK(with_knowledge(conn, all));
    return all;
}

// ---- writing ------------------------------------------------------------------------------------

Result<void> save_languages(Conn& conn, std::string_view id, const AgentInput& input) {
    // Without the column the call succeeds and the agent reads back with no profiles. Languages
    // stay out of the main statements because those must also run on such files.
    if (!VT_TRY(has_languages(conn))) return {};
    const auto text = VT_TRY(to_json(input.languages));
    VT_CHECK(conn.execute("UPDATE agents SET languages = ?2 WHERE id = ?1", id, text));
    return {};
}

Result<Agent> insert(Conn& conn, std::string_view id, const AgentInput& input) {
    const std::int64_t now = util::now_ms();
    // Runs before any statement, so a refused definition leaves nothing behind.
    VT_CHECK(check_secrets(id, input));
    const bool legacy = VT_TRY(legacy_schema(conn));
    const Encoded e = VT_TRY(encode(conn, input));
    // Values are bound in kColumns order, so a column added there needs its place here and in
    // from_row. The same time is bound to ?18 and ?19: a new agent starts with equal creation and
    // update times.
    VT_CHECK(conn.execute(fmt::format("INSERT INTO agents ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                                      "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)",
                                      kColumns),
                          id, input.name, input.description, e.status, e.color, input.first_message,
                          input.prompt, e.language, e.stt, e.llm, e.tts, input.fallback_local, e.tools,
                          e.webhooks, e.advanced, e.privacy, e.doc_ids, now, now, e.mcp));
    VT_CHECK(save_languages(conn, id, input));
    // Follows the insert so that the agent's row exists before its rules. Without the table,
    // encode has already put the document list in the row.
    if (!legacy) VT_CHECK(knowledge_access::set_rules(conn, id, input.knowledge_access));
    return get(conn, id);
}

Result<Agent> update(Conn& conn, std::string_view id, const AgentInput& input) {
    VT_CHECK(check_secrets(id, input));
    const bool legacy = VT_TRY(legacy_schema(conn));
    const Encoded e = VT_TRY(encode(conn, input));
    const std::int64_t now = util::now_ms();
    // Parameters ?2 to ?17 match the insert, but the tail differs: created_at is left alone, so
    // ?18 is the update time and ?19 the MCP servers.
    const auto changed = VT_TRY(conn.execute(
        "UPDATE agents SET name = ?2, description = ?3, status = ?4, color = ?5, first_message = ?6, prompt = ?7, "
        "language = ?8, stt = ?9, llm = ?10, tts = ?11, fallback_local = ?12, tools = ?13, webhooks = ?14, "
        "advanced = ?15, privacy = ?16, knowledge_doc_ids = ?17, updated_at = ?18, mcp_servers = ?19 "
        "WHERE id = ?1",
        id, input.name, input.description, e.status, e.color, input.first_message, input.prompt, e.language,
        e.stt, e.llm, e.tts, input.fallback_local, e.tools, e.webhooks, e.advanced, e.privacy, e.doc_ids, now,
        e.mcp));
    // SQLite counts a matched row even when its values stay the same, so zero means no such id.
    // Stopping here keeps rules from being written for an absent agent.
    if (changed == 0) return fail(agent_not_found());
    VT_CHECK(save_languages(conn, id, input));
    if (!legacy) VT_CHECK(knowledge_access::set_rules(conn, id, input.knowledge_access));
    return get(conn, id);
}

Result<Agent> set_status(Conn& conn, std::string_view id, bool paused) {
    // Touches only the status and update time, so the rest of the definition is neither re-encoded
    // nor checked again.
    const auto changed = VT_TRY(conn.execute("UPDATE agents SET status = ?2, updated_at = ?3 WHERE id = ?1", id,
                                             paused ? "paused" : "active", util::now_ms()));
    if (changed == 0) return fail(agent_not_found());
    return get(conn, id);
}

Result<Agent> set_webhook_ref(Conn& conn, std::string_view id, std::optional<std::string> ref) {
    auto agent = VT_TRY(get(conn, id));
    // An empty optional removes the reference.
    agent.input.webhooks.auth_header_ref = std::move(ref);
    // Checks the agent as it would be after the change, so a refusal leaves the row untouched.
    VT_CHECK(check_secrets(id, agent.input));
    const auto text = VT_TRY(to_json(agent.input.webhooks));
    // The webhooks column is rewritten whole from the agent read above; the other columns, apart
    // from updated_at, are not written. An unknown id has already failed in that read.
    VT_TRY(conn.execute("UPDATE agents SET webhooks = ?1, updated_at = ?2 WHERE id = ?3", text, util::now_ms(),
                        std::string(id)));
    return get(conn, id);
}

Result<void> delete_agent(Conn& conn, std::string_view id) {
    // Releases the numbers before the agent goes. If the delete then failed outside a transaction,
    // the agent would remain without its numbers.
    VT_CHECK(conn.execute("UPDATE numbers SET agent_id = NULL, status = 'unassigned', updated_at = ?2 "
                          "WHERE agent_id = ?1",
                          id, util::now_ms()));
    const auto deleted = VT_TRY(conn.execute("DELETE FROM agents WHERE id = ?1", id));
    if (deleted == 0) return fail(agent_not_found());
    return {};
}

Result<std::map<std::string, std::uint32_t>> provider_usage(Conn& conn) {
    const auto all = VT_TRY(list(conn));
    std::map<std::string, std::uint32_t> counts;
    for (const auto& a : all) {
        // The set counts a provider once per agent. With stt "a", llm "b", tts "a" and one profile
        // using "a" and "c", the set is a, b, c, and each count rises by one.
        std::set<std::string> ids{a.input.stt.provider, a.input.llm.provider, a.input.tts.provider};
        for (const auto& p : a.input.languages) {
            ids.insert(p.stt.provider);
            ids.insert(p.tts.provider);
        }
        for (const auto& id : ids) ++counts[id];
    }
    return counts;
}

}  // namespace vortell::db::agents
