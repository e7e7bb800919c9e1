// The records of the tool servers (Model Context Protocol servers) and their JSON forms.
//
//   McpServerConfig   the owner's definition of one server: transport, address or program,
//                     authentication, the time one tool call may take, on/off
//   McpToolInfo       one tool of a server as it is kept and shown (with McpToolParam)
//   McpServerStatus   a server's connection state (McpConnState), sent as McpStatusEvent
//   McpServer         the view of one stored server the commands answer with
//   McpTestResult     what testing a configuration found
//
// An agent's use of a server (`models::AgentMcpServer`) and the reference behind a model-facing
// tool name (`models::McpToolRef`) are shared records and live in models.
//
// JSON: every record is written compact, every key always, in declaration order, absent values
// as null. Only McpServerConfig, McpKeyValue, McpToolInfo and McpToolParam are ever read: keys in
// any order, unknown keys skipped, a key given twice in text refused ("duplicate field `k`"),
// null only where a field is optional. The readers check the shape only; checking and
// normalising a configuration (name, address, time limit, secrets) is the store's.
//
// Secret values: a configuration written here carries `bearer_token` and every `value` as they
// stand. The store replaces secrets by their masks before it writes the record anywhere.
//
// Plain values: whoever holds one owns it; nothing is shared or locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/phrase.h"

namespace vortell::mcp {

// How a server is reached.
enum class McpTransport : std::uint8_t {
    http,   // Streamable HTTP at `url`
    sse,    // the older HTTP with Server-Sent Events at `url`
    stdio,  // a child program started from `command`, over its standard input and output
};
VORTELL_JSON_ENUM(McpTransport, "http", "sse", "stdio")
// "Http", "Sse", "Stdio": the transport's plain-text form (part of a configuration's fingerprint).
std::string_view display_name(McpTransport t);

// How an HTTP server is authenticated.
enum class McpAuthKind : std::uint8_t {
    none,     // no credentials
    bearer,   // `bearer_token` as a bearer token
    headers,  // the credentials travel in `headers`
    oauth,    // read and written; the store refuses it as not available yet
};
VORTELL_JSON_ENUM(McpAuthKind, "none", "bearer", "headers", "oauth")

// One environment variable of a local server, or one HTTP header of a remote one.
struct McpKeyValue {
    std::string name;
    std::string value;
    bool secret = false;  // the store keeps the value in the vault and only its mask here

    bool operator==(const McpKeyValue&) const = default;
};
constexpr auto json_record(const McpKeyValue*) {
    using M = McpKeyValue;
    return json::record<M>("McpKeyValue", json::req("name", &M::name), json::req("value", &M::value),
                           json::def("secret", &M::secret));
}

struct McpServerConfig {
    std::string name;                             // display name; the tool-name prefix comes from it
    McpTransport transport = McpTransport::http;
    std::string url;                              // http and sse
    std::string command;                          // stdio: the program
    std::vector<std::string> args;                // stdio: its arguments, in order
    std::optional<std::string> cwd;               // stdio: its working folder; absent: not set
    std::vector<McpKeyValue> env;                 // stdio: its environment additions, in order
    McpAuthKind auth = McpAuthKind::none;
    std::string bearer_token;
    std::vector<McpKeyValue> headers;             // extra HTTP headers, in order
    std::uint32_t timeout_ms = 8000;              // one tool call [ms]; kept as read (0 included)
    bool enabled = true;                          // off: never connected

    // All twelve fields equal; lists element by element in order.
    bool operator==(const McpServerConfig&) const = default;
};
// Only `name` is required; null only for `cwd` (absent). A missing `timeout_ms` is 8000, a
// present one is kept as it is.
constexpr auto json_record(const McpServerConfig*) {
    using M = McpServerConfig;
    return json::record<M>("McpServerConfig", json::req("name", &M::name), json::def("transport", &M::transport),
                           json::def("url", &M::url), json::def("command", &M::command),
                           json::def("args", &M::args), json::def("cwd", &M::cwd), json::def("env", &M::env),
                           json::def("auth", &M::auth), json::def("bearer_token", &M::bearer_token),
                           json::def("headers", &M::headers), json::def("timeout_ms", &M::timeout_ms),
                           json::def("enabled", &M::enabled));
}

// One top-level parameter of a tool, as the owner sees it (the model gets the cleaned schema).
struct McpToolParam {
    std::string name;
    std::string type;  // "string", "integer | null", "variante" (a choice of shapes) or empty
    std::string description;
    bool required = false;

    bool operator==(const McpToolParam&) const = default;
};
constexpr auto json_record(const McpToolParam*) {
    using M = McpToolParam;
    return json::record<M>("McpToolParam", json::req("name", &M::name), json::req("type", &M::type),
                           json::req("description", &M::description), json::req("required", &M::required));
}

// One tool of a server, as stored with the server and shown to the owner.
struct McpToolInfo {
    std::string name;  // on its server, as "tools/call" sends it
    std::optional<std::string> title;
    std::string description;  // as the server gave it; empty when none
    std::string llm_name;     // the name offered to language models (naming.h)
    std::vector<McpToolParam> params;
    std::string schema_json;  // the raw input schema as indented JSON text (a string in JSON)
    // The server's hints, each only when declared as a JSON boolean.
    std::optional<bool> read_only;
    std::optional<bool> destructive;
    std::optional<bool> idempotent;
    std::optional<bool> open_world;

    bool operator==(const McpToolInfo&) const = default;
};
constexpr auto json_record(const McpToolInfo*) {
    using M = McpToolInfo;
    return json::record<M>("McpToolInfo", json::req("name", &M::name), json::opt("title", &M::title),
                           json::req("description", &M::description), json::req("llm_name", &M::llm_name),
                           json::req("params", &M::params), json::req("schema_json", &M::schema_json),
                           json::opt("read_only", &M::read_only), json::opt("destructive", &M::destructive),
                           json::opt("idempotent", &M::idempotent), json::opt("open_world", &M::open_world));
}

enum class McpConnState : std::uint8_t {
    idle,        // no connection and no attempt under way
    connecting,  // an attempt is under way
    connected,   // a connection is open
    error,       // the last attempt failed
    disabled,    // the configuration is switched off
};
VORTELL_JSON_ENUM(McpConnState, "idle", "connecting", "connected", "error", "disabled")

struct McpServerStatus {
    McpConnState state = McpConnState::idle;
    // error: what the failure says, written in the UI language of each read (a window that reads
    // the status again after a language switch gets it in the new one).
    std::optional<i18n::Phrase> error;
    std::optional<std::string> error_code;   // error: its code
    std::optional<std::string> protocol;     // connected: the negotiated protocol version
    std::optional<std::string> server_name;  // connected: the server's name and version
    std::optional<McpTransport> transport_used;  // connected: the transport in use
    std::optional<std::int64_t> since;       // [ms since the Unix epoch] absent when idle or disabled

    bool operator==(const McpServerStatus&) const = default;
};
constexpr auto json_record(const McpServerStatus*) {
    using M = McpServerStatus;
    return json::record<M>("McpServerStatus", json::req("state", &M::state), json::opt("error", &M::error),
                           json::opt("error_code", &M::error_code), json::opt("protocol", &M::protocol),
                           json::opt("server_name", &M::server_name),
                           json::opt("transport_used", &M::transport_used), json::opt("since", &M::since));
}

// The payload of "mcp:status".
struct McpStatusEvent {
    std::string server_id;
    McpServerStatus status;
    std::uint32_t tools_count = 0;  // tools in the manager's cache for the server; 0 without one

    bool operator==(const McpStatusEvent&) const = default;
};
constexpr auto json_record(const McpStatusEvent*) {
    using M = McpStatusEvent;
    return json::record<M>("McpStatusEvent", json::req("server_id", &M::server_id),
                           json::req("status", &M::status), json::req("tools_count", &M::tools_count));
}

// One agent's use of one server.
struct McpServerUse {
    std::string agent_id;
    std::string agent_name;
    std::uint32_t allowed = 0;  // distinct tool names allowed over its call and after-call lists

    bool operator==(const McpServerUse&) const = default;
};
constexpr auto json_record(const McpServerUse*) {
    using M = McpServerUse;
    return json::record<M>("McpServerUse", json::req("agent_id", &M::agent_id),
                           json::req("agent_name", &M::agent_name), json::req("allowed", &M::allowed));
}

// The view of one stored server. Written only: `id`, `prefix`, then the configuration's twelve
// keys inline, then `tools`, `tools_at`, `status`, `used_by`, `created_at`, `updated_at`.
struct McpServer {
    std::string id;
    std::string prefix;
    McpServerConfig config;  // secret values as the store keeps them (masks)
    std::vector<McpToolInfo> tools;
    std::optional<std::int64_t> tools_at;  // [ms] when the stored list was written
    McpServerStatus status;
    std::vector<McpServerUse> used_by;
    std::int64_t created_at = 0;  // [ms]
    std::int64_t updated_at = 0;  // [ms] the configuration's last write

    bool operator==(const McpServer&) const = default;
};
void json_write(const McpServer& server, json::Ordered& out, json::WriteMode mode);

struct McpTestResult {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
    std::vector<McpToolInfo> tools;  // empty on failure
    std::optional<std::string> server_name;
    std::optional<std::string> protocol;
    std::optional<McpTransport> transport_used;
    std::uint32_t elapsed_ms = 0;

    bool operator==(const McpTestResult&) const = default;
};
constexpr auto json_record(const McpTestResult*) {
    using M = McpTestResult;
    return json::record<M>("McpTestResult", json::req("ok", &M::ok), json::opt("error", &M::error),
                           json::opt("error_code", &M::error_code), json::req("tools", &M::tools),
                           json::opt("server_name", &M::server_name), json::opt("protocol", &M::protocol),
                           json::opt("transport_used", &M::transport_used),
                           json::req("elapsed_ms", &M::elapsed_ms));
}

}  // namespace vortell::mcp
