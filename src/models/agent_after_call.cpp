/*
 * Loads after-call settings leniently and carries older tool-server rules over into the current
 * list. from_stored first reads the current form, then scans the raw value for "rules", passing
 * each one through mcp_rule, which yields a server id and tool or nothing. Matches are merged by
 * server id into mcp_servers; the other settings stay as read.
 */
#include "models/agent_after_call.h"

#include <algorithm>

namespace vortell::models {

namespace {

// The server id and tool of an enabled rule whose action calls a tool server, if it is one.
std::optional<std::pair<std::string, std::string>> mcp_rule(const json::Value& rule) {
    if (!rule.is_object()) return std::nullopt;
    // Only an explicit false disables a rule; a missing or non-boolean value leaves it enabled.
    if (auto e = rule.find("enabled"); e != rule.end() && e->is_boolean() && !e->get<bool>()) return std::nullopt;
    const auto action = rule.find("action");
    if (action == rule.end() || !action->is_object()) return std::nullopt;
    const auto kind = action->find("kind");
    if (kind == action->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "mcp") return std::nullopt;
    const auto server = action->find("server_id");
    const auto tool = action->find("tool");
    if (server == action->end() || tool == action->end() || !server->is_string() || !tool->is_string()) return std::nullopt;
    auto server_id = server->get<std::string>();
    auto tool_name = tool->get<std::string>();
    if (server_id.empty() || tool_name.empty()) return std::nullopt;
    return std::pair{std::move(server_id), std::move(tool_name)};
}

}  // namespace

AfterCall AfterCall::from_stored(const json::Value& stored) {
    auto read = json::read<AfterCall>(stored);
    // A failed read does not end the work: rules in the same object are still added to the
    // defaults.
    AfterCall out = read ? std::move(*read) : AfterCall{};
    if (!stored.is_object()) return out;
    const auto rules = stored.find("rules");
    if (rules == stored.end() || !rules->is_array()) return out;
    for (const auto& rule : *rules) {
        auto found = mcp_rule(rule);
        if (!found) continue;
        auto& [server_id, tool] = *found;
        // Searched afresh for each rule, since push_back may invalidate iterators. Rules (s1, a),
        // (s1, b), (s1, a) give one entry s1 with tools a and b.
        auto entry = std::find_if(out.mcp_servers.begin(), out.mcp_servers.end(),
                                  [&](const AgentMcpServer& s) { return s.server_id == server_id; });
        if (entry == out.mcp_servers.end()) {
            AgentMcpServer added;
            added.server_id = std::move(server_id);
            added.allowed_tools.push_back(std::move(tool));
            out.mcp_servers.push_back(std::move(added));
        } else if (std::find(entry->allowed_tools.begin(), entry->allowed_tools.end(), tool) == entry->allowed_tools.end()) {
            entry->allowed_tools.push_back(std::move(tool));
        }
    }
    return out;
}

}  // namespace vortell::models
