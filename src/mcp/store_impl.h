// What the store's files share and nothing outside needs.
#pragma once

#include "core/error.h"
#include "mcp/types.h"

namespace vortell::mcp::store {

// Fails (`invalid_input`) when an http or sse configuration would send a credential over plain
// http to another computer: a bearer token, a secret header, any header while the credentials
// travel in the headers, or an Authorization header. Values are taken as given (a placeholder
// stands for its secret).
Result<void> refuse_clear_credentials(const McpServerConfig& config);

}  // namespace vortell::mcp::store
