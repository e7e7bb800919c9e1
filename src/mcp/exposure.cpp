/*
 * Each allowed tool becomes two linked records: a spec the model sees and a ref leading from its
 * offered name back to the server's own tool. `extend_toolset_with` chooses one list per server
 * and hands it to `push_tools`, which filters it and writes both records. `ToolOffer` is passed by
 * value but holds references, so the caller's containers grow, and on a name clash the earlier
 * entry wins.
 */
#include "mcp/exposure.h"

#include <algorithm>

#include "core/json.h"
#include "mcp/log_impl.h"
#include "mcp/naming.h"
#include "mcp/schema.h"

namespace vortell::mcp {

std::vector<std::string> push_tools(const store::ServerRow& row, const std::vector<McpToolInfo>& tools,
                                    const std::vector<std::string>& allowed, ToolOffer offer) {
    std::vector<std::string> added;
    if (tools.empty() || allowed.empty()) return added;
    for (const auto& tool : tools) {
        if (std::find(allowed.begin(), allowed.end(), tool.name) == allowed.end()) continue;
        // Looks in `specs`, not `refs`, because built-in and HTTP tools appear there too; tools
        // added earlier in this loop also count.
        const bool taken = std::any_of(offer.specs.begin(), offer.specs.end(),
                                       [&](const providers::ToolSpec& s) { return s.name == tool.llm_name; });
        if (taken) {
            logger().warn("mcp: instrumentul {} se ciocnește cu altul; omis", tool.llm_name);
            continue;
        }
        auto schema = json::parse_strict(tool.schema_json);
        const json::Value raw = schema ? std::move(*schema) : json::Value{{"type", "object"}};
        offer.specs.push_back(providers::ToolSpec{tool.llm_name, schema::llm_description(row.config.name, tool),
                                                  schema::sanitize_schema(raw)});
        // Overwrites any leftover ref under this name, so the ref matches the spec just added.
        offer.refs.insert_or_assign(tool.llm_name,
                                    models::McpToolRef{row.id, row.config.name, tool.name, row.config.timeout_ms});
        added.push_back(tool.name);
    }
    return added;
}

void extend_toolset_with(McpManager& manager, const std::vector<models::AgentMcpServer>& servers, ToolOffer offer) {
    for (const auto& entry : servers) {
        if (!entry.enabled || entry.allowed_tools.empty()) continue;
        auto row = store::get(manager.db(), entry.server_id);
        if (!row) {
            if (row.error().code == ErrorCode::not_found) {
                logger().warn("mcp: serverul {} atașat agentului nu mai există", entry.server_id);
            } else {
                logger().warn("mcp: serverul {} atașat agentului nu poate fi citit: {}", entry.server_id,
                              row.error().text());
            }
            continue;
        }
        if (!row->config.enabled) continue;
        std::optional<std::vector<McpToolInfo>> tools = manager.live_tools(row->id);
        // Only a missing live list falls back to the stored one; a live but empty list stands, and
        // the server adds nothing.
        if (!tools && manager.connects()) tools = row->tools;
        if (!tools) continue;
        // A server whose allowed tools all clashed or are gone from the list returns empty and is
        // not warmed.
        if (!push_tools(*row, *tools, entry.allowed_tools, offer).empty()) manager.warm(row->id);
    }
}

}  // namespace vortell::mcp
