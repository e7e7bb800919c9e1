// The database steps of the tool servers: rows of `mcp_servers` and the servers' use by agents.
// Each step is one work under the database lock; the delete runs in one transaction.
//
// The server's configuration and its fetched tool list belong to the tool-server area; here they
// are kept whole as JSON (a configuration object, a tool array) and handed back as read. They
// are written in the order given (records keep their declaration order). A stored text that is
// not of that shape fails the read of its row, and with it the list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"

namespace vortell::db::mcp_steps {

struct ServerRow {
    std::string id;
    std::string prefix;                    // of the server's tool names; unique among rows
    json::Value config;                    // the server's configuration object
    json::Value tools;                     // the tools last fetched (array)
    std::optional<std::int64_t> tools_at;  // [ms] when `tools` was stored
    std::int64_t created_at = 0;           // [ms]
    std::int64_t updated_at = 0;           // [ms]

    bool operator==(const ServerRow&) const = default;
};

struct ServerUse {
    std::string agent_id;
    std::string agent_name;
    std::uint32_t allowed = 0;  // distinct tool names the agent's entries for the server allow
    bool operator==(const ServerUse&) const = default;
};
// Server id to its users, agents oldest first. Servers nobody names are absent.
using UseMap = std::map<std::string, std::vector<ServerUse>>;

// Chooses a tool-name prefix for a new server from its configuration, not among `used`.
using PrefixFn =
    std::function<std::string(const json::Value& config, const std::vector<std::string>& used)>;

AppError server_not_found();

Result<std::vector<ServerRow>> list_rows(Db& db);
Result<ServerRow> row(Db& db, std::string_view id);

// Config and updated_at only; not_found when the row is gone.
Result<ServerRow> save_existing(Db& db, std::string_view id, const json::Ordered& config);
// Picks the prefix and inserts under one lock, so two saves cannot pick the same one.
Result<ServerRow> save_new(Db& db, std::string_view id, const json::Ordered& config,
                           const PrefixFn& prefix);
Result<std::pair<std::vector<ServerRow>, UseMap>> list_views(Db& db);
Result<std::pair<ServerRow, UseMap>> view(Db& db, std::string_view id);
// A server deleted meanwhile changes nothing and is not an error.
Result<void> store_tools(Db& db, std::string_view id, const json::Ordered& tools);
// Removes the server from every agent that names it (tool list and after-call list), then the
// row; all or nothing. Returns the ids of the agents that lost it, oldest first.
Result<std::vector<std::string>> delete_server(Db& db, std::string_view id);

}  // namespace vortell::db::mcp_steps
