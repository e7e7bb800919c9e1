// The system message of a call: the agent's own instructions, then the fixed rules of a phone
// conversation, the language rules, the call's local time, the opening already said, one block
// per built-in tool offered, the caller context from the business's system and the caller
// memory. Every fixed text exists in the four languages and follows the agent's language
// ("auto" reads as Romanian).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/tools/tools.h"
#include "models/agent.h"

namespace vortell::engine {

// The per-call additions to the system prompt.
struct PromptExtras {
    std::string clock_line;                          // the call's local-time line, appended as is
    std::vector<models::AgentLanguage> languages;    // the call's language kit; empty: one language
    std::optional<std::string> opening_line;         // the line the agent already opened with
    std::optional<std::string> memory;               // the caller-memory block, appended as is
};

// Pure: reads its arguments only.
std::string system_prompt(const models::AgentInput& agent, const std::optional<std::string>& caller_context,
                          const tools::ToolSet& tools, const PromptExtras& extras);

}  // namespace vortell::engine
