// The tools an agent's tool servers add to a language model's tool set.
//
// While the engine builds a call's tool set it first puts in the built-in and HTTP tools, then
// calls `extend_toolset_with` with the agent's `mcp_servers`, then applies the preambles. For
// every entry that is on and allows at least one tool, the server's row is read, and each of its
// tools the entry allows is offered under its model-facing name (naming.h), with the description
// for the model and the cleaned parameter schema (schema.h); the tool set's table records, for
// that name, which server and which server-side tool it stands for (`models::McpToolRef`), so the
// model's call can be sent there. A server with at least one tool offered is warmed (its
// connection started ahead of the model's first call). After-call runs offer one server's tools
// through `push_tools` directly.
//
// Which list: the manager's live list when it has one. The list stored with the server stands in
// only when the manager can connect (so the tool can be reached when the model calls it);
// otherwise the server adds nothing (see manager.h).
//
// Nothing here fails towards the caller: a server entry whose row is gone costs the warning
// "mcp: serverul {id} atașat agentului nu mai există" (a row that cannot be read, one naming the
// database error), a tool whose name the set already offers
// (a built-in or HTTP tool, or a tool added before) the warning "mcp: instrumentul {name} se
// ciocnește cu altul; omis"; the rest is still offered. A stored schema that does not parse is
// offered as an object without properties.
//
// Threads: runs on the task that builds the tool set; the database lock is held only while a
// row is read, the manager's lock only while a list is copied. The tool set is the caller's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mcp/manager.h"
#include "mcp/store.h"
#include "models/agent_mcp_server.h"
#include "models/mcp_tool_ref.h"
#include "providers/types.h"

namespace vortell::mcp {

// The parts of a tool set the tool servers extend: the descriptions offered to the model
// (appended to, never changed) and the table from model-facing name to the tool behind it.
struct ToolOffer {
    std::vector<providers::ToolSpec>& specs;
    std::map<std::string, models::McpToolRef>& refs;
};

// Adds the tools of `tools` whose server-side name is in `allowed`, in the order of `tools`.
// Returns the server-side names of the tools added.
std::vector<std::string> push_tools(const store::ServerRow& row, const std::vector<McpToolInfo>& tools,
                                    const std::vector<std::string>& allowed, ToolOffer offer);

// Adds the tools of the agent's tool servers (entries in their order).
void extend_toolset_with(McpManager& manager, const std::vector<models::AgentMcpServer>& servers, ToolOffer offer);

}  // namespace vortell::mcp
