// The tool servers inside the application: the one manager, kept in the application state, its
// place in the call engine (a call's tool set offers the tools of the agent's servers, and the
// model's calls of them run through the manager), the five commands and the status events.
//
//   mcp_server_list                               every stored server as the screens show it
//   mcp_server_save {id?, input, confirm_command} stores a server; a local command the owner has
//                                                 not confirmed on this computer is refused with
//                                                 "confirmation_required" until sent again with
//                                                 confirm_command true (which records it)
//   mcp_server_delete {id}                        removes it from every agent and the vault
//   mcp_server_test {id?, input, confirm_command} connects once and lists the tools
//   mcp_server_refresh {id}                       reconnects and lists the tools again
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/state.h"
#include "engine/context.h"
#include "mcp/manager.h"

namespace vortell::commands {

// The engine's seams for tool-server tools over `manager`.
void use_tool_servers(engine::EngineHooks& hooks, std::shared_ptr<mcp::McpManager> manager);

namespace mcp_servers {
// Start-up: the status emitter. Exit: every connection closed (at most 5 s); blocks.
boost::asio::awaitable<void> on_startup(app::AppState& state);
void on_shutdown(app::AppState& state);
// After an import replaced the stored data: every named or stored server is disconnected and
// forgotten, so nothing of the replaced configuration stays connected.
boost::asio::awaitable<void> restart(app::AppState& state, std::vector<std::string> ids);
}  // namespace mcp_servers

}  // namespace vortell::commands
