/*
 * Derives what an agent's definition implies (how a call opens, which engine mode applies) and
 * produces its stored and JSON forms. Agent::build sets the mode through engine_mode, and
 * json_write puts that saved mode out without deriving it again, so code that changes a stage must
 * renew it.
 */
#include "models/agent.h"

#include "models/agent_fillers.h"
#include "core/util.h"

namespace vortell::models {

OpeningMode AgentInput::opening() const {
    if (advanced.opening) return *advanced.opening;
    if (advanced.caller_speaks_first) return OpeningMode::caller_first;
    // Blank or still a built-in greeting: the model opens the call.
    if (util::trim(first_message).empty() || is_default_first_message(first_message)) {
        return OpeningMode::generated;
    }
    return OpeningMode::fixed;
}

EngineMode engine_mode(const AgentInput& input) {
    const auto k = input.stt.kind;
    // Two comparisons with stt cover all three stages; past this line k stands for each of them.
    if (input.llm.kind != k || input.tts.kind != k) return EngineMode::hybrid;
    return k == StageKind::local ? EngineMode::local : EngineMode::cloud;
}

json::Value advanced_column(const AgentInput& input) {
    json::Value column = json::to_value(input.advanced);
    // Added after the conversion, which creates the object; an AgentAdvanced key of the same name
    // would be overwritten.
    column["fallbacks"] = json::to_value(input.fallbacks);
    column["after_call"] = json::to_value(input.after_call);
    return column;
}

Agent Agent::build(std::string id, AgentInput input, std::int64_t created_at,
                   std::int64_t updated_at) {
    Agent agent{std::move(id), std::move(input), EngineMode::cloud, created_at, updated_at};
    // Computed from agent.input, because the parameter has already been moved from.
    agent.mode = engine_mode(agent.input);
    return agent;
}

void json_write(const Agent& agent, json::Ordered& out, json::WriteMode mode) {
    json::Ordered input;
    json::write_into(agent.input, input, mode);
    out = json::Ordered::object();
    out["id"] = agent.id;
    for (auto& [key, value] : input.items()) out[key] = std::move(value);
    json::write_into(agent.mode, out["mode"], mode);
    out["created_at"] = agent.created_at;
    out["updated_at"] = agent.updated_at;
}

json::Expected<Agent> json_read(const json::Value&, const Agent*) {
    return json::error("an Agent is not read from JSON; read an AgentInput");
}

}  // namespace vortell::models
