/*
 * Gives a transport its plain-text name and writes a stored server as one flat JSON object, its
 * configuration's keys set between the server's own.
 */
#include "mcp/types.h"

namespace vortell::mcp {

std::string_view display_name(McpTransport t) {
    switch (t) {
        case McpTransport::http: return "Http";
        case McpTransport::sse: return "Sse";
        case McpTransport::stdio: return "Stdio";
    }
    // Reached only by a value outside the enum, as the switch covers all three.
    return "Http";
}

void json_write(const McpServer& s, json::Ordered& out, json::WriteMode mode) {
    out = json::Ordered::object();
    json::write_into(s.id, out["id"], mode);
    json::write_into(s.prefix, out["prefix"], mode);
    // The configuration's keys stand inline, in its own order.
    json::Ordered config;
    json::write_into(s.config, config, mode);
    // Assigned by key, so a configuration key named `id` or `prefix` would overwrite the server's.
    for (auto& [key, value] : config.items()) out[key] = value;
    json::write_into(s.tools, out["tools"], mode);
    json::write_into(s.tools_at, out["tools_at"], mode);
    json::write_into(s.status, out["status"], mode);
    json::write_into(s.used_by, out["used_by"], mode);
    json::write_into(s.created_at, out["created_at"], mode);
    json::write_into(s.updated_at, out["updated_at"], mode);
}

}  // namespace vortell::mcp
