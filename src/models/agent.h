// The editable definition of a voice agent (`AgentInput`) and the stored agent around it
// (`Agent`: id, the definition's fields in the same JSON object, the engine mode derived from
// its stages, timestamps).
//
// One JSON form serves command arguments and results, the in-app test and after-call probe
// requests, and the agent snapshot after-call processing keeps with each run. Reading checks
// shapes only; the agent store validates a definition before it saves it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/agent_advanced.h"
#include "models/agent_after_call.h"
#include "models/agent_mcp_server.h"
#include "models/agent_privacy.h"
#include "models/agent_webhooks.h"
#include "models/language_profile.h"
#include "models/stage.h"
#include "models/tool.h"

namespace vortell::models {

enum class AgentStatus : std::uint8_t { active, paused };
VORTELL_JSON_ENUM(AgentStatus, "active", "paused")

enum class AgentColor : std::uint8_t { blue, green, violet, amber, rose, teal, slate };
VORTELL_JSON_ENUM(AgentColor, "blue", "green", "violet", "amber", "rose", "teal", "slate")

// Derived from the kinds of an agent's three stages; never read from an agent's input.
enum class EngineMode : std::uint8_t { hybrid, local, cloud };
VORTELL_JSON_ENUM(EngineMode, "hybrid", "local", "cloud")

enum class AgentTemplateId : std::uint8_t { receptionist, appointments, support, orders };
VORTELL_JSON_ENUM(AgentTemplateId, "receptionist", "appointments", "support", "orders")

// One built-in template as the template list shows it (name and description in the UI
// language); written only.
struct AgentTemplate {
    AgentTemplateId id = AgentTemplateId::receptionist;
    std::string name;
    std::string description;

    bool operator==(const AgentTemplate&) const = default;
};
constexpr auto json_record(const AgentTemplate*) {
    return json::record<AgentTemplate>("AgentTemplate", json::req("id", &AgentTemplate::id),
                                       json::req("name", &AgentTemplate::name),
                                       json::req("description", &AgentTemplate::description));
}

struct AgentInput {
    std::string name;
    std::string description;
    AgentStatus status = AgentStatus::active;
    AgentColor color = AgentColor::blue;
    std::string first_message;
    std::string prompt;
    AgentLanguage language = AgentLanguage::ro_ro;
    std::vector<LanguageProfile> languages;
    StageConfig stt;
    StageConfig llm;
    StageConfig tts;
    bool fallback_local = false;  // switch to the local engines when a cloud stage fails
    StageFallbacks fallbacks;
    std::vector<ToolDef> tools;
    AgentWebhooks webhooks;
    AgentAdvanced advanced;
    AgentPrivacy privacy;
    std::vector<std::string> knowledge_doc_ids;
    std::vector<KnowledgeRule> knowledge_access;
    std::vector<AgentMcpServer> mcp_servers;  // during calls only
    AfterCall after_call;

    // The effective opening, first rule that applies: the owner's `advanced.opening`; caller
    // first when `advanced.caller_speaks_first`; generated when the trimmed first message is
    // blank or still a built-in greeting; otherwise fixed.
    OpeningMode opening() const;

    bool operator==(const AgentInput&) const = default;
};
// name, stt, llm and tts are required (so the array form needs at least 11 values); every other
// key takes its default; null is accepted for no key.
constexpr auto json_record(const AgentInput*) {
    using I = AgentInput;
    return json::record<I>(
        "AgentInput", json::req("name", &I::name), json::def("description", &I::description),
        json::def("status", &I::status), json::def("color", &I::color),
        json::def("first_message", &I::first_message), json::def("prompt", &I::prompt),
        json::def("language", &I::language), json::def("languages", &I::languages),
        json::req("stt", &I::stt), json::req("llm", &I::llm), json::req("tts", &I::tts),
        json::def("fallback_local", &I::fallback_local), json::def("fallbacks", &I::fallbacks),
        json::def("tools", &I::tools), json::def("webhooks", &I::webhooks),
        json::def("advanced", &I::advanced), json::def("privacy", &I::privacy),
        json::def("knowledge_doc_ids", &I::knowledge_doc_ids),
        json::def("knowledge_access", &I::knowledge_access),
        json::def("mcp_servers", &I::mcp_servers), json::def("after_call", &I::after_call));
}

// "local" when all three stages are local, "cloud" when all three are cloud, else "hybrid".
// Fallbacks and fallback_local do not count.
EngineMode engine_mode(const AgentInput& input);

// The value the agent store keeps in its `advanced` column: the AgentAdvanced keys with
// "fallbacks" and "after_call" beside them, as an in-memory value (keys in byte order, floats
// widened). Read back, AgentAdvanced skips the two extra keys; `stored_fallbacks` reads the
// fallbacks leniently.
json::Value advanced_column(const AgentInput& input);

// A stored agent. Written as one object: "id", the 21 keys of its definition, then "mode",
// "created_at", "updated_at". It has no reader: an Agent sent back is read as an AgentInput,
// whose reader skips the four extra keys.
struct Agent {
    std::string id;  // UUID v4, hyphenated
    AgentInput input;
    EngineMode mode = EngineMode::cloud;  // always engine_mode(input); see `build`
    std::int64_t created_at = 0;          // [ms since the Unix epoch]
    std::int64_t updated_at = 0;          // [ms since the Unix epoch]

    // The agent with its mode derived from its stages.
    static Agent build(std::string id, AgentInput input, std::int64_t created_at,
                       std::int64_t updated_at);

    bool operator==(const Agent&) const = default;
};
void json_write(const Agent& agent, json::Ordered& out, json::WriteMode mode);
// Refuses every input: the JSON reader's custom hook needs a reader beside the writer, and an
// Agent is never read (read an AgentInput instead).
json::Expected<Agent> json_read(const json::Value& v, const Agent*);

}  // namespace vortell::models
