// The notification that some kind of stored data changed, sent to the window as "data:changed"
// so that open views fetch again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vortell::models {

enum class DataEntity : std::uint8_t { agents, calls, numbers, documents, settings, providers, mcp };
VORTELL_JSON_ENUM(DataEntity, "agents", "calls", "numbers", "documents", "settings", "providers",
                  "mcp")

struct DataChangedEvent {
    DataEntity entity = DataEntity::agents;
    std::optional<std::string> id;  // the changed item; absent when no single item is named

    bool operator==(const DataChangedEvent&) const = default;
};
// Written as {"entity":...,"id":...}; `id` is always present, null when absent.
constexpr auto json_record(const DataChangedEvent*) {
    return json::record<DataChangedEvent>("DataChangedEvent",
                                          json::req("entity", &DataChangedEvent::entity),
                                          json::def("id", &DataChangedEvent::id));
}

}  // namespace vortell::models
