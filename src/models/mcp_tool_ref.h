// What stands behind one model-facing tool name of a call's tool set when the tool belongs to a
// tool server: which server, the tool's own name there, and the time one call may take.
//
// The tool-server area fills it while it extends a tool set; the call engine and the after-call
// runs hand it back when the model calls the tool. The server's display name and time limit are
// copied in when the set is built, so a later change of the server reaches only later sets.
#pragma once

#include <cstdint>
#include <string>

namespace vortell::models {

struct McpToolRef {
    std::string server_id;
    std::string server_name;       // the server's display name when the set was built
    std::string tool_name;         // the tool's name on its server, as "tools/call" sends it
    std::uint32_t timeout_ms = 0;  // the server's configured time for one call [ms]
    bool operator==(const McpToolRef&) const = default;
};

}  // namespace vortell::models
