// What the transport files of the client share.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "mcp/client.h"
#include "mcp/rpc.h"
#include "providers/sse.h"

namespace vortell::mcp::client {

using ListChanged = std::function<void()>;

// How often a reader waiting on a silent stream looks whether the transport was closed.
inline constexpr auto kStopPoll = std::chrono::milliseconds(250);

// The session's incoming channel as one transport's tasks share it (its readers, its sends and
// `close`). Whoever finds the transport ended (a reader at the end of its stream, a send that lost
// the server, `close`) calls `end`: the transport's own sender goes, so the session's loop ends
// as soon as the readers still running have let go of theirs, and the connection counts as
// closed. Threads: any.
class IncomingLink {
public:
    void set(runtime::Sender<rpc::Incoming> tx) {
        std::lock_guard lock(mu_);
        if (!ended_) tx_.emplace(std::move(tx));
    }
    // A sender of its own for a reader or a send; none once the transport ended.
    std::optional<runtime::Sender<rpc::Incoming>> copy() const {
        std::lock_guard lock(mu_);
        return tx_;
    }
    void end() {
        std::lock_guard lock(mu_);
        ended_ = true;
        tx_.reset();
    }
    bool ended() const {
        std::lock_guard lock(mu_);
        return ended_;
    }

private:
    mutable std::mutex mu_;
    std::optional<runtime::Sender<rpc::Incoming>> tx_;  // GUARDED_BY(mu_)
    bool ended_ = false;                                // GUARDED_BY(mu_)
};

// An event stream's parser limits for messages of at most `max_message_bytes`: a message on one
// "data:" line is that line, field name and blank included.
inline providers::sse::SseLimits sse_limits(std::size_t max_message_bytes) {
    constexpr std::size_t kFieldName = 16;
    return providers::sse::SseLimits{max_message_bytes + kFieldName, max_message_bytes};
}

// What one reader of an HTTP stream needs to hand messages over within the session's bounds.
struct Reading {
    std::shared_ptr<IncomingLink> link;
    std::shared_ptr<rpc::Backlog> backlog;
    std::size_t max_message_bytes = 0;

    providers::sse::SseParser parser() const {
        return providers::sse::SseParser(sse_limits(max_message_bytes));
    }
    // Waits for room in the backlog and hands `in` over; false once the transport or the session
    // ended (the reader stops).
    boost::asio::awaitable<bool> hand_over(const runtime::Sender<rpc::Incoming>& tx, rpc::Incoming in) const {
        auto room = backlog->room([this, &tx] { return link->ended() || tx.is_closed(); });
        const bool ok = co_await std::move(room);
        if (!ok) co_return false;
        in.held = backlog->take(in.text.size());
        co_return tx.send(std::move(in));
    }
};

// An HTTP exchange's own limit, as a backstop behind the session's deadline (which cuts the wait
// off first): the rest of the way to `deadline` and a second more; none without a deadline.
std::optional<std::chrono::milliseconds> backstop(std::chrono::steady_clock::time_point deadline,
                                                  std::optional<std::chrono::milliseconds> cap = std::nullopt);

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
