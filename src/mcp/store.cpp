// The rows of the tool-server store, over the database steps of `mcp_servers`: those keep the
// configuration and the tool list as JSON; here they become the records.
#include "mcp/store.h"

#include "db/cells.h"
#include "db/mcp_steps.h"
#include "db/sqlite.h"
#include "mcp/naming.h"

namespace vortell::mcp::store {
namespace {

namespace steps = db::mcp_steps;

// A stored configuration that does not read as one is a server that is never connected, named
// by its prefix until the owner saves it again; a tool list that does not read offers no tools.
// Either is logged once, as every damaged stored value is (db/cells.h).
Result<ServerRow> typed_row(steps::ServerRow raw) {
    ServerRow row;
    row.id = std::move(raw.id);
    row.prefix = std::move(raw.prefix);
    if (auto config = json::read<McpServerConfig>(raw.config)) {
        row.config = std::move(*config);
    } else {
        db::report_damage("mcp_servers", row.id, "config", db::Damage::wrong_shape);
        row.config.name = row.prefix;
        row.config.enabled = false;
    }
    if (auto tools = json::read<std::vector<McpToolInfo>>(raw.tools)) {
        row.tools = std::move(*tools);
    } else {
        db::report_damage("mcp_servers", row.id, "tools", db::Damage::wrong_shape);
    }
    row.tools_at = raw.tools_at;
    row.created_at = raw.created_at;
    row.updated_at = raw.updated_at;
    return row;
}

Result<std::vector<ServerRow>> typed_rows(std::vector<steps::ServerRow> raw) {
    std::vector<ServerRow> out;
    out.reserve(raw.size());
    for (auto& r : raw) out.push_back(VT_TRY(typed_row(std::move(r))));
    return out;
}

UseMap typed_usage(const steps::UseMap& raw) {
    UseMap out;
    for (const auto& [server, users] : raw) {
        auto& list = out[server];
        for (const auto& u : users) list.push_back(McpServerUse{u.agent_id, u.agent_name, u.allowed});
    }
    return out;
}

}  // namespace

Result<std::vector<ServerRow>> list(db::Db& db) { return typed_rows(VT_TRY(steps::list_rows(db))); }

Result<ServerRow> get(db::Db& db, std::string_view id) { return typed_row(VT_TRY(steps::row(db, id))); }

Result<ServerRow> insert(db::Db& db, std::string_view id, const McpServerConfig& config) {
    const auto prefix = [&config](const json::Value&, const std::vector<std::string>& used) {
        return schema::unique_prefix(config.name, used);
    };
    return typed_row(VT_TRY(steps::save_new(db, id, json::to_ordered(config), prefix)));
}

Result<ServerRow> update_config(db::Db& db, std::string_view id, const McpServerConfig& config) {
    return typed_row(VT_TRY(steps::save_existing(db, id, json::to_ordered(config))));
}

Result<void> set_tools(db::Db& db, std::string_view id, const std::vector<McpToolInfo>& tools) {
    return steps::store_tools(db, id, json::to_ordered(tools));
}

Result<std::vector<std::string>> delete_server(db::Db& db, std::string_view id) { return steps::delete_server(db, id); }

Result<UseMap> usage(db::Db& db) {
    auto [rows, use] = VT_TRY(steps::list_views(db));
    return typed_usage(use);
}

Result<std::pair<std::vector<ServerRow>, UseMap>> list_with_usage(db::Db& db) {
    auto [rows, use] = VT_TRY(steps::list_views(db));
    return std::make_pair(VT_TRY(typed_rows(std::move(rows))), typed_usage(use));
}

Result<std::pair<ServerRow, UseMap>> get_with_usage(db::Db& db, std::string_view id) {
    auto [row, use] = VT_TRY(steps::view(db, id));
    return std::make_pair(VT_TRY(typed_row(std::move(row))), typed_usage(use));
}

}  // namespace vortell::mcp::store
