// An agent's use of one tool server: which server, whether it is on, which of its tools the
// agent may use, and what the agent says before one of them runs.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "models/tool_preamble.h"

namespace vortell::models {

// During a call an entry that is disabled or allows no tool offers nothing; an entry whose
// server no longer exists is skipped (the engine logs it).
struct AgentMcpServer {
    std::string server_id;
    bool enabled = true;
    std::vector<std::string> allowed_tools;
    ToolPreamble preamble;  // one preamble for every tool of the server

    bool operator==(const AgentMcpServer&) const = default;
};
// Only server_id is required; no key accepts null.
constexpr auto json_record(const AgentMcpServer*) {
    using M = AgentMcpServer;
    return json::record<M>("AgentMcpServer", json::req("server_id", &M::server_id),
                           json::def("enabled", &M::enabled),
                           json::def("allowed_tools", &M::allowed_tools),
                           json::def("preamble", &M::preamble));
}

}  // namespace vortell::models
