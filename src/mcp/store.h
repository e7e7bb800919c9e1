// The tool-server store: the servers in table `mcp_servers` and their secrets in the vault.
//
// A row holds the server's configuration (McpServerConfig) with every secret value replaced by
// the mask the vault returned for it ("••••" and the value's last four characters, or "••••"
// alone), the last tool list the server sent, and the tool-name prefix chosen once at insertion
// (it never changes, so tool names survive renaming the server). The real values live only in
// the vault, under
//
//   "mcp:{id}:bearer"          the bearer token
//   "mcp:{id}:env:{NAME}"      a secret environment variable (name trimmed, case kept)
//   "mcp:{id}:header:{name}"   a secret header (name trimmed, ASCII lower case)
//
// A value is a placeholder when its first 12 bytes are the four bullets "••••": it stands for
// the value in the vault under the entry's account, so a configuration read back and saved
// unchanged keeps its secrets.
//
// Saving:      normalize -> (get, for an existing server) -> persist_secrets -> insert/update
// Deleting:    get -> delete_server (one transaction, the server leaves every agent) ->
//              delete_secrets with the configuration read first
// Connecting:  get -> resolve -> fingerprint; the connection is opened with the `Resolved`
//
// A credential (bearer token, secret header, or any header when the credentials travel in the
// headers) is never sent in the clear to another computer: over plain http only an address on
// this computer may carry one. `normalize` refuses such a configuration and `resolve` refuses to
// produce its settings, so a configuration stored before the rule or brought by an import cannot
// send one either.
//
// Errors: a missing row is `not_found` "The MCP server doesn't exist."; database failures and
// rows that do not read (a `config` or `tools` text that is not its record) are code `db`;
// validation is `invalid_input` (OAuth `coming_soon`); a secret that cannot be filled in is
// `missing_key`; vault failures pass through unchanged (`secrets`). Messages follow the UI
// language.
//
// Threads: no state of its own. The database functions take the database lock themselves (one
// work per call; a delete is one transaction; a view reads rows and usage under one lock). The
// vault functions block while the keyring works and never touch the database; call them
// outside any database work.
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
#include "db/db.h"
#include "mcp/types.h"
#include "secrets/vault.h"

namespace vortell::mcp::store {

// One stored server.
struct ServerRow {
    std::string id;
    std::string prefix;
    McpServerConfig config;                // secrets as masks
    std::vector<McpToolInfo> tools;        // the last list the server sent
    std::optional<std::int64_t> tools_at;  // [ms] when `tools` was stored
    std::int64_t created_at = 0;           // [ms]
    std::int64_t updated_at = 0;           // [ms] the configuration's last write

    bool operator==(const ServerRow&) const = default;
};

// Server id to the agents that name it (call or after-call list), in the agents' order.
using UseMap = std::map<std::string, std::vector<McpServerUse>>;

// The settings a connection is opened with: secrets filled in, only what the transport uses.
struct Resolved {
    std::string url;  // trimmed
    std::vector<std::pair<std::string, std::string>> headers;  // http, sse: names trimmed, empty values left out
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // stdio only
    std::optional<std::string> bearer_token;               // http, sse with bearer auth: cleaned
    std::optional<std::string> cwd;
    McpTransport transport = McpTransport::http;

    bool operator==(const Resolved&) const = default;
};

// Longest display name [characters].
inline constexpr std::size_t kMaxNameChars = 60;
// One tool call may take 1 s to 2 min; stored values outside are pulled in.
inline constexpr std::uint32_t kMinTimeoutMs = 1000;
inline constexpr std::uint32_t kMaxTimeoutMs = 120000;

// ---- rows --------------------------------------------------------------------------------------

// Oldest first.
Result<std::vector<ServerRow>> list(db::Db& db);
Result<ServerRow> get(db::Db& db, std::string_view id);
// A new row: prefix from the name, unique among the rows (chosen and written under one lock),
// no tools yet.
Result<ServerRow> insert(db::Db& db, std::string_view id, const McpServerConfig& config);
// The configuration and `updated_at`; the prefix stays.
Result<ServerRow> update_config(db::Db& db, std::string_view id, const McpServerConfig& config);
// The tool list and `tools_at`; a server deleted meanwhile is no error.
Result<void> set_tools(db::Db& db, std::string_view id, const std::vector<McpToolInfo>& tools);
// Removes the server from every agent's call and after-call lists, then the row, in one
// transaction. The ids of the agents that changed, in the agents' order.
Result<std::vector<std::string>> delete_server(db::Db& db, std::string_view id);
// Which agents use which server; an agent counts once per server, disabled entries included.
Result<UseMap> usage(db::Db& db);
// The rows and their usage read under one lock, so they agree.
Result<std::pair<std::vector<ServerRow>, UseMap>> list_with_usage(db::Db& db);
Result<std::pair<ServerRow, UseMap>> get_with_usage(db::Db& db, std::string_view id);

// ---- configurations and secrets ----------------------------------------------------------------

// The configuration checked and tidied for saving: names, address and command trimmed, a blank
// folder dropped, the time limit pulled into 1000..120000 ms, headers and variables checked, the
// bearer token cleared unless it is used. Fields the transport does not use are kept.
Result<McpServerConfig> normalize(McpServerConfig config);

// Moves the secrets of `config` into the vault and leaves their masks in it; removes the vault
// entries the previous configuration (`previous`, none for a new server) used and this one does
// not. A placeholder whose entry was renamed carries its secret over to the new account (from
// the one old entry with that mask whose name is gone; none or several: the value is emptied and
// must be typed again). Every change goes to the vault in one write: when the keyring refuses it,
// the vault and `config` stay as they were.
Result<void> persist_secrets(const secrets::Secrets& vault, std::string_view id,
                             const McpServerConfig* previous, McpServerConfig& config);
// Every vault entry of the server (the bearer account whatever the auth kind); stops at the
// first error.
Result<void> delete_secrets(const secrets::Secrets& vault, std::string_view id, const McpServerConfig& config);
// The settings to connect with, placeholders filled from the vault (`id` none: a configuration
// not saved yet, whose placeholders cannot be filled).
Result<Resolved> resolve(const secrets::Secrets& vault, std::optional<std::string_view> id,
                         const McpServerConfig& config);

// ---- helpers ----------------------------------------------------------------------------------

// Whether the value stands for a secret in the vault (its first 12 bytes are "••••").
bool is_placeholder(std::string_view value);
// A pasted token without "Bearer "/"bearer " in front and without quotes (straight, curly, low,
// grave) around it, repeated until nothing changes.
std::string clean_token(std::string_view text);
// 24 hex digits (the first 12 bytes of a SHA-256) over everything a connection depends on,
// secrets and the time limit included: equal settings, equal fingerprint.
std::string fingerprint(const Resolved& resolved, std::uint32_t timeout_ms);
std::string env_account(std::string_view id, std::string_view variable);
std::string header_account(std::string_view id, std::string_view header);
std::string bearer_account(std::string_view id);

}  // namespace vortell::mcp::store
