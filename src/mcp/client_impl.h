// What the transport files of the client share.
#pragma once

#include "mcp/client.h"
#include "mcp/rpc.h"

namespace vortell::mcp::client {

using ListChanged = std::function<void()>;

// Runs the handshake within `limit`. On success the connection record; otherwise the session is
// closed and the failure returned (`timed_out` true when the limit passed first).
struct Handshake {
    std::optional<Conn> conn;
    std::optional<rpc::Failure> failure;
    bool timed_out = false;
};
boost::asio::awaitable<Handshake> handshake(const Context& ctx, std::unique_ptr<rpc::Transport> transport,
                                            ListChanged on_list_changed, std::chrono::milliseconds limit,
                                            McpTransport kind, std::shared_ptr<ErrorOutput> output);

boost::asio::awaitable<Result<Conn>> connect_stdio(const Context& ctx, const store::Resolved& r,
                                                   std::chrono::milliseconds limit, ListChanged on_list_changed);
boost::asio::awaitable<Result<Conn>> connect_streamable(const Context& ctx, const store::Resolved& r,
                                                        std::chrono::milliseconds limit, ListChanged on_list_changed);
boost::asio::awaitable<Result<Conn>> connect_sse(const Context& ctx, const store::Resolved& r,
                                                 std::chrono::milliseconds limit, ListChanged on_list_changed);

// "The MCP server {host} didn't respond within {n} s."
AppError no_answer_within(std::string_view address, std::chrono::milliseconds limit);

// The failure texts of the HTTP client with the words the classification looks for.
rpc::Failure http_failure(int kind, std::string message);

}  // namespace vortell::mcp::client

namespace vortell::platform::http {
class Client;
struct Header;
}  // namespace vortell::platform::http

namespace vortell::mcp::client {
// One HTTP client per connection attempt: 10 s to connect, no overall limit (streams stay open).
platform::http::Client connection_client(const boost::asio::any_io_executor& ex);
// The configured headers (checked, `header_map`) and the bearer token, all kept out of logs.
Result<std::vector<platform::http::Header>> request_headers(const store::Resolved& r);
}  // namespace vortell::mcp::client
