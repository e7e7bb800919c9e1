// What an agent says to the caller just before one of its tools runs: nothing, one short
// sentence of its own in the tone of example phrases, or one of the phrases word for word.
//
// Phrases are kept exactly as read (order, duplicates, empty and padded texts); the agent store
// trims and limits them when it saves an agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace vortell::models {

enum class PreambleMode : std::uint8_t {
    silent,    // the tool runs without any announcement
    flexible,  // one short sentence made up by the agent; the phrases set its tone
    exact,     // exactly one of the phrases, without rewording
};
VORTELL_JSON_ENUM(PreambleMode, "silent", "flexible", "exact")

struct ToolPreamble {
    PreambleMode mode = PreambleMode::flexible;
    std::vector<std::string> phrases;

    bool operator==(const ToolPreamble&) const = default;
};
// Both keys may be absent (flexible, no phrases); neither accepts null, and there is no shorter
// form (a bare mode string in place of the record fails).
constexpr auto json_record(const ToolPreamble*) {
    return json::record<ToolPreamble>("ToolPreamble", json::def("mode", &ToolPreamble::mode),
                                      json::def("phrases", &ToolPreamble::phrases));
}

}  // namespace vortell::models
