// Connecting to one tool server: the transports (a child program over its standard input and
// output, Streamable HTTP with its fall-back to the older HTTP+SSE, HTTP+SSE alone), the
// connection record, and the classification of failures into a code and a message for the owner.
//
//   connect(resolved, limit, on_list_changed)  ->  Conn (a running session) or an AppError
//
// The limit bounds the handshake (for "http" the Streamable HTTP attempt and, separately, its
// fall-back); every caller passes 60 s for "stdio" and 15 s otherwise. Nothing is retried apart
// from that fall-back, which runs only when the Streamable HTTP attempt failed with code
// "provider" (a 404 or 405, say). A failed attempt leaves nothing behind (a child's process group
// is killed).
//
// A local program is the connection: when it exits, the connection ends once what it wrote is
// read, whatever process it started still holds its standard streams (those left in its group
// are killed with it). The size cap (8 MiB) is a message's own size on every transport: a line
// without its line break, a JSON body, an event's data with its lines joined.
//
// Credentials are sent only where the owner pointed them: redirects are never followed. TLS is
// 1.2 at least and trusts the system's store, as everywhere in the application (it holds the
// owner's own authorities, so a server behind them is reached like any other).
//
// After connecting, a server that says its tool list can change is listened to: over Streamable
// HTTP through its standing GET stream, and on a recent protocol ("2026-07-28" or later) by the
// connection's tool-list listener, a task that subscribes to tool-list changes
// ("subscriptions/listen", 64 notifications buffered) and calls `on_list_changed` for each one
// until the subscription ends; its failures are nobody's business. Connecting never waits for
// either. Every way out of an attempt (a failure, the limit, the caller's cancellation) closes
// the session it opened.
//
// Errors: codes "unauthorized", "network", "timeout", "provider" (classification; an answer that
// cannot be read, one over the size cap and a server stopped for flooding are "provider" with
// their own messages), and
// for a local program "not_found", "invalid_input", "io"; messages in the UI language.
//
// Threads: `connect` runs in its caller's task; everything it starts runs on the connection's
// strand. A `Conn` may be moved between tasks; its peer is shared by every caller.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "mcp/rpc.h"
#include "platform/runtime/cancel.h"
#include "mcp/store.h"
#include "mcp/types.h"

namespace vortell::mcp::client {

// Where connecting runs: the runtime's executor, and the blocking pool for the search-path probe.
struct Context {
    boost::asio::any_io_executor executor;
    boost::asio::thread_pool* blocking = nullptr;  // none: the probe runs on the caller's thread
    rpc::Limits limits;                            // what a server may make the session hold
};

// The last 4096 characters a local server wrote to its standard error. What is written is kept
// as bytes, only as many as 4096 characters can take, and read as text only when a message
// quotes it: a server that floods its standard error costs a copy of what was read, no more.
// Threads: any.
class ErrorOutput {
public:
    void append(std::string_view bytes);
    // The last 4096 characters (ill-formed bytes read as U+FFFD), as UTF-8.
    std::string tail() const;
    // " Process output: {last 6 lines joined with " | ", at most 400 characters}", or empty.
    i18n::Phrase suffix() const;

private:
    mutable std::mutex mu_;
    std::string bytes_;  // GUARDED_BY(mu_): the last bytes written, at most twice what is kept
    bool cut_ = false;   // GUARDED_BY(mu_): bytes before `bytes_` were dropped
};

// The tool-list listener of a connection: runs until its subscription ends or it is aborted.
// Threads: any.
struct Listener {
    runtime::CancelSource stop;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

    void abort() const { stop.cancel(); }
};

// One open connection.
struct Conn {
    Conn() = default;
    Conn(Conn&&) noexcept = default;
    Conn& operator=(Conn&&) noexcept;
    // A connection dropped without `close` is closed in the background.
    ~Conn();

    std::optional<std::string> protocol;     // the handshake's protocol version
    std::optional<std::string> server_name;  // "name version", or the name alone
    rpc::Peer peer;
    McpTransport transport = McpTransport::http;  // the one actually used
    std::shared_ptr<ErrorOutput> stderr_output;   // local servers only
    std::shared_ptr<Listener> listener;           // only when connecting started one

    bool is_closed() const { return !peer || peer->closed(); }
    // Aborts the listener, ends the session (at most 3 s for its loop) and releases the transport.
    boost::asio::awaitable<void> close();
};

// Whether a server with this handshake gets a tool-list listener: protocol "2026-07-28" or later
// (compared as text) and "tools": {"listChanged": true} among its capabilities.
bool wants_listener(const rpc::ServerInfo& info);
// Starts the tool-list listener of `conn` (see above); `limit` bounds handing its request over.
void start_listener(Conn& conn, std::function<void()> on_list_changed, std::chrono::milliseconds limit);

// Takes its context and settings by value: callers pass temporaries and await later.
boost::asio::awaitable<Result<Conn>> connect(Context ctx, store::Resolved resolved,
                                             std::chrono::milliseconds limit, std::function<void()> on_list_changed);

// ---- classification ----------------------------------------------------------------------------

// The first matching row of the table (authentication, DNS, refused, TLS, time-out, 404, 405,
// interrupted, anything else), its message naming `host_of(address)`.
AppError classify_with(std::string_view text, std::string_view detail, std::string_view address, bool unauthorized);
AppError classify(const rpc::Failure& failure, std::string_view address);
// "The MCP server {host} didn't respond in time." (code "timeout"): an attempt given up before
// the server answered.
AppError not_in_time(std::string_view address);
// "The tool server sent an answer that isn't valid." (code "provider"): `Failure::Kind::invalid`.
AppError invalid_answer();
// "The tool server sent an answer larger than the {8 MiB} allowed." (code "provider"):
// `Failure::Kind::too_large`.
AppError too_large_answer(std::size_t limit_bytes);
// "The tool server sent too many messages and was stopped." (code "provider"):
// `Failure::Kind::flooding`.
AppError flooding();

// ---- local servers -----------------------------------------------------------------------------

// The application's PATH, then what only the login shell adds, then "/usr/local/bin:/usr/bin:/bin"
// (no empty or repeated entries). May block up to 3 s the first time (the login-shell probe).
std::string effective_path();
// The PATH the user's login shell sets up (asked once per process, at most 3 s): the shell is the
// account's own (its entry in the user database), else $SHELL, else /bin/sh.
std::optional<std::string> login_path();
// For tests: the probe with a given shell and limit, not remembered.
std::optional<std::string> probe_login_path(const std::string& shell, std::chrono::milliseconds limit);
// A path (with a "/") names the file itself; a bare name is searched in `path`. Regular files only.
std::optional<std::string> resolve_command(std::string_view command, std::string_view path);
// The command line as the owner confirms it: pieces with white space (or empty) in double quotes.
std::string display_command(std::string_view command, const std::vector<std::string>& args);

// A header list as sent: names trimmed and valid HTTP tokens, values trimmed and without control
// characters ("invalid_input" otherwise); a later header of the same name (any case) replaces
// an earlier one.
Result<std::vector<std::pair<std::string, std::string>>> header_map(
    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vortell::mcp::client
