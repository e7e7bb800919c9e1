// What runs after a call ends: the after-call settings of an agent.
//
// Stored inside the agent's `advanced` JSON column under "after_call", in the JSON form below.
// Older versions kept a list of rules there instead ("rules": each with `enabled` and an `action`
// whose `kind` was "webhook", "mcp" or "notify"); `from_stored` turns the enabled "mcp" rules
// into tool-server entries on every read until the agent is saved again.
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

    // The configuration of a stored agent; never fails: a value that does not read (a wrong type,
    // a string, null) gives the default configuration, and the tool-server rules of the older
    // form are added to `mcp_servers` (other rules are dropped).
    static AfterCall from_stored(const json::Value& stored);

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
