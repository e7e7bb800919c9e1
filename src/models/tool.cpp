/*
 * Turns a tool's parameter list into the argument schema offered to the model, and builds the
 * vault account name of a secret header.
 */
#include "models/tool.h"

#include <algorithm>

namespace vortell::models {

std::string_view schema_type_name(ToolParamType type) { return json::enum_to_str(type); }

json::Value ToolDef::json_schema() const {
    json::Value properties = json::Value::object();
    json::Value required = json::Value::array();
    // Views into the names held by params, which this const method leaves in place, so they stay
    // valid throughout the loop.
    std::vector<std::string_view> required_names;
    for (const auto& p : params) {
        json::Value property = json::Value::object();
        property["type"] = std::string(schema_type_name(p.type));
        property["description"] = p.description;
        // Enum values on a number, integer or boolean parameter are ignored, and an empty list
        // adds no "enum" key.
        if (p.type == ToolParamType::string && !p.enum_values.empty()) {
            property["enum"] = p.enum_values;
        }
        // A repeated name keeps one property, the later parameter's.
        properties[p.name] = std::move(property);
        // A JSON Schema's "required" must not repeat a name, even when the tool repeats one.
        if (p.required &&
            std::find(required_names.begin(), required_names.end(), p.name) == required_names.end()) {
            required_names.push_back(p.name);
            required.push_back(p.name);
        }
    }
    json::Value schema = json::Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    return schema;
}

std::string tool_header_account(std::string_view agent_id, std::string_view tool_id,
                                std::string_view header_name) {
    std::string name(header_name);
    // Only A to Z change, whatever the locale, so "X-Key" and "x-key" of one tool share the
    // account "agent:a1:tool:t1:header:x-key".
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return fmt::format("agent:{}:tool:{}:header:{}", agent_id, tool_id, name);
}

}  // namespace vortell::models
