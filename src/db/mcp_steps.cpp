/*
 * Reads and writes the `mcp_servers` rows and works out which agents use each server. The public
 * steps take a `Db`, enter it with `with` or `tx`, and leave the shared work to the helpers above
 * them, which run on the `Conn` they are given. Reads go through one column list and one row
 * reader, while the use of a server is computed afresh from the agents' own entries. Adding and
 * deleting a server run in `tx`, the other steps in `with`.
 */
#include "db/mcp_steps.h"

#include <algorithm>
#include <set>

#include "core/i18n.h"
#include "core/util.h"
#include "db/agents.h"
#include "db/cells.h"
#include "db/encoding.h"

namespace vortell::db::mcp_steps {
namespace {

constexpr i18n::Text kServerNoun{"Serverul MCP", "The MCP server", "Il server MCP",
                                 "El servidor MCP"};
// The order is a contract: `from_row` reads these columns by position and `save_new` fills them in
// this order.
constexpr std::string_view kCols = "id, prefix, config, tools, tools_at, created_at, updated_at";

// The stored configuration (an object) or tool list (an array); damage reads as an empty one,
// which the store above reads as a server that is off or offers no tools.
json::Value read_json(const Cells& cells, int i, bool array) {
    auto v = cells.value(i);
    if (v && (array ? v->is_array() : v->is_object())) return std::move(*v);
    // An absent value gives the empty shape without a report from here; only a value of the other
    // shape is reported.
    if (v) cells.report(i, Damage::wrong_shape);
    return array ? json::Value::array() : json::Value::object();
}

Result<ServerRow> from_row(const Row& r) {
    ServerRow s;
    s.id = key_text(r, 0);
    const Cells cells(r, "mcp_servers", s.id);
    s.prefix = cells.text(1);
    s.config = read_json(cells, 2, false);
    s.tools = read_json(cells, 3, true);
    s.tools_at = cells.opt_i64(4);
    s.created_at = cells.i64(5);
    s.updated_at = cells.i64(6);
    return s;
}

Result<std::string> dump(const json::Ordered& v) {
    try {
        return json::dump(v);
    } catch (const std::exception& e) {
        // Callers serialize before their statement runs, so a value that can't be dumped writes
        // nothing.
        return fail(AppError::json(e.what()));
    }
}

Result<std::vector<ServerRow>> list_in(Conn& c) {
    return c.query_all(fmt::format("SELECT {} FROM mcp_servers ORDER BY created_at ASC", kCols),
                       from_row);
}

Result<ServerRow> get_in(Conn& c, std::string_view id) {
    auto s = VT_TRY(
        c.query_opt(fmt::format("SELECT {} FROM mcp_servers WHERE id = ?1", kCols), from_row, id));
    if (!s) return fail(server_not_found());
    return std::move(*s);
}

// Tool names are counted once over both lists of an agent: {a, b} in the tool list and {b, c}
// after the call give one use with `allowed` 3. An entry that allows no tool still makes a use,
// with 0.
Result<UseMap> usage_in(Conn& c) {
    UseMap out;
    for (const auto& agent : VT_TRY(agents::list(c))) {
        std::map<std::string, std::set<std::string>> allowed;  // per server, distinct names
        std::vector<std::string> order;
        auto note = [&](const std::vector<models::AgentMcpServer>& entries) {
            for (const auto& e : entries) {
                auto [it, fresh] = allowed.try_emplace(e.server_id);
                // Only a server's first entry adds it to `order`, so an agent appears once per
                // server.
                if (fresh) order.push_back(e.server_id);
                it->second.insert(e.allowed_tools.begin(), e.allowed_tools.end());
            }
        };
        note(agent.input.mcp_servers);
        note(agent.input.after_call.mcp_servers);
        for (const auto& server : order) {
            out[server].push_back(ServerUse{agent.id, agent.input.name,
                                            static_cast<std::uint32_t>(allowed[server].size())});
        }
    }
    return out;
}

bool names(const std::vector<models::AgentMcpServer>& list, std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.server_id == id; });
}

void drop(std::vector<models::AgentMcpServer>& list, std::string_view id) {
    std::erase_if(list, [&](const auto& e) { return e.server_id == id; });
}

}  // namespace

AppError server_not_found() {
    return AppError::not_found(kServerNoun.get());
}

Result<std::vector<ServerRow>> list_rows(Db& db) {
    return db.with([](Conn& c) { return list_in(c); });
}

Result<ServerRow> row(Db& db, std::string_view id) {
    return db.with([&](Conn& c) { return get_in(c, id); });
}

Result<ServerRow> save_existing(Db& db, std::string_view id, const json::Ordered& config) {
    return db.with([&](Conn& c) -> Result<ServerRow> {
        const auto text = VT_TRY(dump(config));
        if (VT_TRY(c.execute("UPDATE mcp_servers SET config = ?2, updated_at = ?3 WHERE id = ?1",
                             id, text, util::now_ms())) == 0) {
            return fail(server_not_found());
        }
        // Read back inside the same `with`, so the caller gets the row as just stored.
        return get_in(c, id);
    });
}

Result<ServerRow> save_new(Db& db, std::string_view id, const json::Ordered& config,
                           const PrefixFn& prefix_fn) {
    return db.tx([&](Conn& c) -> Result<ServerRow> {
        std::vector<std::string> used;
        for (auto& r : VT_TRY(list_in(c))) used.push_back(std::move(r.prefix));
        // The table's UNIQUE constraint backs this choice: a prefix already in use makes the
        // insert fail.
        const auto prefix = prefix_fn(json::Value(config), used);
        const auto text = VT_TRY(dump(config));
        // `?4` fills both times, so a new row has equal created_at and updated_at. Its tool list
        // is '[]' with no tools_at until `store_tools` runs.
        VT_CHECK(c.execute(
            fmt::format("INSERT INTO mcp_servers ({}) VALUES (?1, ?2, ?3, '[]', NULL, ?4, ?4)",
                        kCols),
            id, prefix, text, util::now_ms()));
        return get_in(c, id);
    });
}

Result<std::pair<std::vector<ServerRow>, UseMap>> list_views(Db& db) {
    return db.with([](Conn& c) -> Result<std::pair<std::vector<ServerRow>, UseMap>> {
        auto rows = VT_TRY(list_in(c));
        return std::make_pair(std::move(rows), VT_TRY(usage_in(c)));
    });
}

Result<std::pair<ServerRow, UseMap>> view(Db& db, std::string_view id) {
    return db.with([&](Conn& c) -> Result<std::pair<ServerRow, UseMap>> {
        auto r = VT_TRY(get_in(c, id));
        return std::make_pair(std::move(r), VT_TRY(usage_in(c)));
    });
}

Result<void> store_tools(Db& db, std::string_view id, const json::Ordered& tools) {
    return db.with([&](Conn& c) -> Result<void> {
        const auto text = VT_TRY(dump(tools));
        // Leaves updated_at alone, since only the fetched list changes, and doesn't look at the
        // number of rows changed.
        VT_CHECK(c.execute("UPDATE mcp_servers SET tools = ?2, tools_at = ?3 WHERE id = ?1", id,
                           text, util::now_ms()));
        return {};
    });
}

Result<std::vector<std::string>> delete_server(Db& db, std::string_view id) {
    return db.tx([&](Conn& c) -> Result<std::vector<std::string>> {
        std::vector<std::string> touched;
        for (auto& agent : VT_TRY(agents::list(c))) {
            const bool in_tools = names(agent.input.mcp_servers, id);
            const bool in_after_call = names(agent.input.after_call.mcp_servers, id);
            if (in_tools) {
                auto kept = agent.input.mcp_servers;
                drop(kept, id);
                VT_CHECK(
                    c.execute("UPDATE agents SET mcp_servers = ?2, updated_at = ?3 WHERE id = ?1",
                              agent.id, VT_TRY(to_json(kept)), util::now_ms()));
            }
            if (in_after_call) {
                // `agent.input` still holds the server in both lists, even when the statement
                // above has just rewritten the tool list. Both must be dropped from this copy, or
                // the update could put the old entry back.
                auto input = agent.input;
                drop(input.mcp_servers, id);
                drop(input.after_call.mcp_servers, id);
                VT_TRY(agents::update(c, agent.id, input));
            }
            if (in_tools || in_after_call) touched.push_back(agent.id);
        }
        // An unknown id is noticed only here; failing makes the transaction take back whatever was
        // changed in the agents.
        if (VT_TRY(c.execute("DELETE FROM mcp_servers WHERE id = ?1", id)) == 0)
            return fail(server_not_found());
        return touched;
    });
}

}  // namespace vortell::db::mcp_steps
