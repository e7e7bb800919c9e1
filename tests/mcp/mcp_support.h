// Shared pieces of the tool-server tests: a fresh database in a private folder, the vault over an
// in-memory keyring, English messages, and a log capture of the area's logger.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/i18n.h"
#include "core/log.h"
#include "db/db.h"
#include "mcp/types.h"
#include "models/agent_mcp_server.h"
#include "secrets/memory_backend.h"
#include "secrets/vault.h"
#include "temp_dir.h"

namespace vortell::mcp::test {

// Unwraps a result; an error fails the test and ends it.
template <class T>
T take_ok(Result<T>&& r, const char* what) {
    if (!r) {
        ADD_FAILURE() << what << ": " << r.error().message;
        throw std::runtime_error("unexpected error");
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}
#define MCP_OK(expr) ::vortell::mcp::test::take_ok((expr), #expr)

class StoreFixture : public ::testing::Test {
protected:
    StoreFixture();

    // A stored agent (blank template) with this name; its id.
    std::string agent(const std::string& name, std::vector<models::AgentMcpServer> servers = {},
                      std::vector<models::AgentMcpServer> after_call = {});
    // The raw text of a column of a server's row.
    std::string column(const std::string& id, const std::string& name);

    vortell::test::TempDir dir{"mcp"};
    db::DbPtr db;
    std::shared_ptr<secrets::MemoryBackend> keyring = std::make_shared<secrets::MemoryBackend>();
    secrets::Secrets vault{keyring};
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
};

// What the tool-server area logs while it lives.
class LogCapture : public log::TestCapture {
public:
    LogCapture() : TestCapture("mcp") {}
};

// A tool record as the tool-list loading makes it for `prefix`.
McpToolInfo tool(const std::string& prefix, const std::string& name, json::Value input_schema = {{"type", "object"}});

}  // namespace vortell::mcp::test
