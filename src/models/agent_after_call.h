// What runs after a call ends: the after-call settings of an agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/agent_mcp_server.h"
#include "models/stage.h"

namespace vortell::models {

struct AfterCall {
    bool enabled = false;
    std::optional<StageConfig> llm;  // absent: the model of the call
    std::string instructions;        // what the model does after reading the conversation
    // Tool servers allowed after the call; separate from the agent's own, which serve only
    // during calls.
    std::vector<AgentMcpServer> mcp_servers;
    bool run_on_tests = false;  // otherwise in-app test calls get only a dry run

    bool operator==(const AfterCall&) const = default;
};
// No key is required; null only for llm.
constexpr auto json_record(const AfterCall*) {
    return json::record<AfterCall>(
        "AfterCall", json::def("enabled", &AfterCall::enabled), json::def("llm", &AfterCall::llm),
        json::def("instructions", &AfterCall::instructions),
        json::def("mcp_servers", &AfterCall::mcp_servers),
        json::def("run_on_tests", &AfterCall::run_on_tests));
}

}  // namespace vortell::models
