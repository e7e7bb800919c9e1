// The tool-server manager: the one object of the process that keeps the servers' connections and
// what they said (their tool lists), shared by the application state, the call engine's tool
// offer and the commands.
//
//   live_tools(id)   the tool list the server's connection last gave, if the manager has one
//   keep_tools(..)   what the tool-list loading stores there after every list it receives
//   connects()       whether this manager can open connections at all
//   warm(id)         asks for a connection ahead of use (background; the outcome is only logged)
//
// Connecting to servers (stdio, Streamable HTTP, SSE) is not part of this build yet: the manager
// opens no connection, so it never has a live tool list of its own, `connects()` is false and
// `warm` starts nothing. The tool offer (exposure.h) then adds only tools whose list came from a
// live connection, never the list stored with a server: a tool the model could not reach would
// only cost the caller a failed call.
//
// Threads: every method may be called from any thread at once; the slots are behind one plain
// mutex held only to copy or replace a list.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "mcp/types.h"
#include "secrets/vault.h"

namespace vortell::mcp {

class McpManager {
public:
    static std::shared_ptr<McpManager> create(db::DbPtr db, secrets::Secrets vault);

    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    // The database the servers are stored in.
    db::Db& db() const { return *db_; }
    const secrets::Secrets& vault() const { return vault_; }

    // A copy of the server's tool cache; none when the manager holds no list for it.
    std::optional<std::vector<McpToolInfo>> live_tools(std::string_view id) const;
    // Replaces the server's tool cache.
    void keep_tools(std::string_view id, std::vector<McpToolInfo> tools);
    // Drops everything the manager holds for the server.
    void forget(std::string_view id);

    // Whether connections can be opened (false until the transports exist; see above).
    bool connects() const { return false; }
    // Starts connecting to the server in the background; without transports nothing starts.
    void warm(std::string_view id);

private:
    McpManager(db::DbPtr db, secrets::Secrets vault);

    struct Slot {
        std::optional<std::vector<McpToolInfo>> tools;  // the tool cache
    };

    const db::DbPtr db_;
    const secrets::Secrets vault_;
    mutable std::mutex mu_;
    std::map<std::string, Slot, std::less<>> slots_;  // GUARDED_BY(mu_)
};

}  // namespace vortell::mcp
