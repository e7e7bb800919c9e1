// An agent's own tools: HTTP requests the language model may ask for during a call, with the
// argument schema the model is offered.
//
// The readers check the JSON shape only. Trimming names, refusing reserved or duplicate names,
// giving a blank id a UUID and moving secret header values into the vault happen when an agent
// is saved, not here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "models/tool_preamble.h"

namespace vortell::models {

enum class ToolKind : std::uint8_t {
    http,  // the only kind the call engine offers to the model
    app,   // kept and written back; never offered or run
    mcp,   // kept and written back; never offered or run (tool servers are AgentMcpServer)
};
VORTELL_JSON_ENUM(ToolKind, "http", "app", "mcp")

enum class HttpMethod : std::uint8_t { get, post, put, patch, del };
VORTELL_JSON_ENUM(HttpMethod, "GET", "POST", "PUT", "PATCH", "DELETE")

enum class ToolParamType : std::uint8_t { string, number, integer, boolean };
VORTELL_JSON_ENUM(ToolParamType, "string", "number", "integer", "boolean")

// The name of a parameter type in a JSON Schema (the same words as its JSON form).
std::string_view schema_type_name(ToolParamType type);

struct ToolHeader {
    std::string name;
    // For a secret header: the masked form of the secret kept in the vault (util::mask_secret;
    // a value beginning with "••••" stands for the secret), or empty when no secret is stored;
    // never the secret itself once the agent is saved.
    std::string value;
    bool secret = false;

    bool operator==(const ToolHeader&) const = default;
};
constexpr auto json_record(const ToolHeader*) {
    return json::record<ToolHeader>("ToolHeader", json::req("name", &ToolHeader::name),
                                    json::req("value", &ToolHeader::value),
                                    json::def("secret", &ToolHeader::secret));
}

struct ToolParam {
    std::string name;  // property name in the argument schema, used exactly as stored
    ToolParamType type = ToolParamType::string;
    std::string description;
    bool required = false;
    std::vector<std::string> enum_values;  // only string parameters use them

    bool operator==(const ToolParam&) const = default;
};
constexpr auto json_record(const ToolParam*) {
    return json::record<ToolParam>(
        "ToolParam", json::req("name", &ToolParam::name), json::req("type", &ToolParam::type),
        json::req("description", &ToolParam::description),
        json::def("required", &ToolParam::required), json::def("enum_values", &ToolParam::enum_values));
}

struct ToolDef {
    std::string id;  // identifier within its agent; part of the vault account of secret headers
    ToolKind kind = ToolKind::http;
    std::string name;
    std::string description;
    bool enabled = true;
    HttpMethod method = HttpMethod::get;
    std::string url;
    std::vector<ToolHeader> headers;
    std::vector<ToolParam> params;
    std::uint32_t timeout_ms = 10000;  // the runner keeps it within 1000..60000 ms
    ToolPreamble preamble;

    // The JSON Schema of the arguments, built from `params` alone; never fails. Keys of every
    // object come out in ascending byte order (it is an in-memory value): {"properties": {...},
    // "required": [...], "type": "object"}. A name used by several parameters gives one property,
    // the last one's; "required" lists each name once, where it first became required.
    json::Value json_schema() const;

    bool operator==(const ToolDef&) const = default;
};
constexpr auto json_record(const ToolDef*) {
    return json::record<ToolDef>(
        "ToolDef", json::req("id", &ToolDef::id), json::req("kind", &ToolDef::kind),
        json::req("name", &ToolDef::name), json::req("description", &ToolDef::description),
        json::req("enabled", &ToolDef::enabled), json::req("method", &ToolDef::method),
        json::req("url", &ToolDef::url), json::def("headers", &ToolDef::headers),
        json::def("params", &ToolDef::params), json::def("timeout_ms", &ToolDef::timeout_ms),
        json::def("preamble", &ToolDef::preamble));
}

// The vault account of a secret header: "agent:{agent}:tool:{tool}:header:{name in ASCII lower
// case}".
std::string tool_header_account(std::string_view agent_id, std::string_view tool_id,
                                std::string_view header_name);

}  // namespace vortell::models
