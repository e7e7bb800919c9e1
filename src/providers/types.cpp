/*
 * Gives the out-of-line parts of the provider records: list options, role names and the joining of
 * streamed tool calls.
 */
#include "providers/types.h"

namespace vortell::providers {

ModelOption opt(std::string_view id, std::string_view description) {
    return ModelOption{std::string(id), std::string(id),
                       description.empty() ? std::nullopt : std::optional<std::string>(description),
                       ModelSource::static_list};
}

std::string_view role_name(ChatRole role) {
    switch (role) {
        case ChatRole::system: return "system";
        case ChatRole::user: return "user";
        case ChatRole::assistant: return "assistant";
        case ChatRole::tool: return "tool";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "user";
}

// Fragments are appended by index, so interleaved calls stay apart: `{"a"` and `:1}` for index 0
// join into `{"a":1}`. A start sets id and name but leaves arguments alone, so fragments that came
// before it survive.
void ToolCallAssembler::add(const LlmDelta& d) {
    if (auto* s = std::get_if<delta::ToolCallStart>(&d)) {
        auto& c = calls_[s->index];
        c.id = s->id;
        c.name = s->name;
    } else if (auto* a = std::get_if<delta::ToolCallArgs>(&d)) {
        calls_[a->index].arguments += a->fragment;
    }
}

std::vector<ToolCall> ToolCallAssembler::calls() const {
    std::vector<ToolCall> out;
    for (const auto& [i, c] : calls_) out.push_back(c);
    return out;
}

}  // namespace vortell::providers
