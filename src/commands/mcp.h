// The tool servers inside the application: the one manager, kept in the application state, and
// its place in the call engine (a call's tool set offers the tools of the agent's servers).
#pragma once

#include <memory>

#include "engine/context.h"
#include "mcp/manager.h"

namespace vortell::commands {

// The engine's seam for tool-server tools over `manager`.
void use_tool_servers(engine::EngineHooks& hooks, std::shared_ptr<mcp::McpManager> manager);

}  // namespace vortell::commands
