#include "commands/mcp.h"

#include "commands/commands.h"
#include "mcp/exposure.h"

namespace vortell::commands {

void use_tool_servers(engine::EngineHooks& hooks, std::shared_ptr<mcp::McpManager> manager) {
    hooks.extend_toolset = [manager = std::move(manager)](const std::vector<models::AgentMcpServer>& servers,
                                                          engine::tools::ToolSet& set) {
        mcp::extend_toolset_with(*manager, servers, mcp::ToolOffer{set.specs, set.mcp_tools});
    };
}

Result<void> register_mcp(app::Dispatcher& d) {
    auto& state = d.state();
    if (!state.mcp) state.mcp = mcp::McpManager::create(state.db, state.secrets);
    state.hooks.engine_hooks.push_back(
        [manager = state.mcp](engine::EngineHooks& hooks) { use_tool_servers(hooks, manager); });
    return {};
}

}  // namespace vortell::commands
