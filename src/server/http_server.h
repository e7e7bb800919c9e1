// The loopback HTTP and WebSocket server: one listener on 127.0.0.1, a table of routes, and the
// limits that keep a peer (local, or from the internet through the tunnel) from holding more than
// its share.
//
//   auto routes = std::make_shared<RouteTable>();
//   routes->add({"GET", "/health", Access::any, health});
//   auto server = HttpServer::bind(executor, 8787, routes, options);   // binds, serves nothing yet
//   (*server)->serve([](std::string why) { ...serving ended by an error... });
//   (*server)->stop();                                                // port free once it returns
//
// Request handling, in order:
//   1. The request is read within `request_timeout`, its header within `max_header_bytes` and its
//      body within `max_body_bytes` (a larger one is answered 413, a malformed one 400). A request
//      with two Host or two Origin headers is answered 400: the access checks below read one.
//   2. The route is looked up by exact path: an unknown path answers 404 and a known path asked
//      with another method 405, both with an empty body.
//   3. `Access::local_page` routes (the application's own sockets) answer 403 unless the Host
//      names the loopback address with this port, the Origin is one of `page_origins`, and no
//      proxy forwarded the request (the tunnel adds its forwarding headers).
//   4. A WebSocket upgrade beyond `max_sockets` open sockets answers 503, before the handler
//      runs (a one-time token it would check stays unused). The last `reserved_local_sockets` of
//      them are for `Access::local_page` routes only, so strangers cannot take the owner's.
//   5. The handler answers a response, or accepts the upgrade with the task that runs the socket.
//
// Connections: at most `max_connections` are open. When one more arrives, the oldest connection
// that has not yet sent its whole request header (a slow or idle peer) is closed to make room;
// when every open connection is busy (a request being handled, an upgraded socket), the new one
// is closed instead.
//
// Stopping closes the listener only: requests in progress finish and upgraded sockets run on
// until they end by their own rules.
//
// Threads: every member is safe from any thread. Each connection runs on a strand of its own;
// handlers run there and must not block. All Beast code lives in http_server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "platform/ws/ws.h"

namespace vortell::server {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string path;    // the target up to '?' (not decoded)
    std::string query;   // after '?' (not decoded); empty without one
    std::vector<HttpHeader> headers;
    std::string body;
    // A complete WebSocket upgrade: GET, "Connection: upgrade", "Upgrade: websocket", version 13
    // and a 16-byte key. Only such a request can be accepted as a socket.
    bool websocket = false;

    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::vector<HttpHeader> headers;
};

// Runs an accepted WebSocket until it ends; the connection is closed when the last handle goes.
using SocketTask = std::function<boost::asio::awaitable<void>(std::shared_ptr<platform::ws::Connection>)>;

// What a handler answers.
struct HttpReply {
    HttpResponse response;
    // Set: answer the upgrade with 101 and run the socket (`response` is not sent). Only for a
    // request whose `websocket` is true; otherwise the server answers 400.
    SocketTask socket;
    platform::ws::ConnectOptions socket_options;  // the socket's message and queue limits

    static HttpReply text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static HttpReply json(unsigned status, std::string body);
    static HttpReply empty(unsigned status);
    static HttpReply upgrade(SocketTask task, platform::ws::ConnectOptions options = {});
};

using Handler = std::function<boost::asio::awaitable<HttpReply>(HttpRequest)>;

enum class Access {
    any,         // anyone who reaches the port (the tunnel's carriers, health probes)
    local_page,  // only the application's own page on this computer (see step 3 above)
};

struct Route {
    std::string method;  // "GET", "POST"
    std::string path;    // exact, e.g. "/twilio/voice"
    Access access = Access::any;
    Handler handler;
};

// The routes of the local server. Areas add theirs once (the Twilio webhooks and media stream);
// every listener, including one started later on another port, consults the same table, and a
// route added while serving is answered from the next request on.
class RouteTable {
public:
    // Fails with `conflict` when the method and path are already routed.
    Result<void> add(Route route);

    struct Match {
        std::optional<Route> route;  // set when found
        unsigned status = 0;         // 404 or 405 when not found
    };
    Match find(std::string_view method, std::string_view path) const;

private:
    mutable std::shared_mutex mu_;
    std::vector<Route> routes_;  // GUARDED_BY(mu_)
};

struct HttpLimits {
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 64 * 1024;
    // Reading one request, and a kept-alive connection's wait for the next.
    std::chrono::milliseconds request_timeout{10'000};
    // Open connections (sockets included); past it, an idle connection makes room (see above).
    std::size_t max_connections = 128;
    // Upgraded WebSockets open at once; more are answered 503.
    std::size_t max_sockets = 64;
    // Of `max_sockets`, kept for `Access::local_page` routes (the voice test and the monitor).
    std::size_t reserved_local_sockets = 4;
};

struct HttpServerOptions {
    HttpLimits limits;
    // Origins whose pages may use `Access::local_page` routes ("vortell://app", and in test mode
    // the test transport's page "http://127.0.0.1:<its port>").
    std::vector<std::string> page_origins;
};

struct BindError {
    bool address_in_use = false;
    std::string message;  // the operating system's text
};

class HttpServer {
public:
    virtual ~HttpServer() = default;

    // Binds 127.0.0.1:`port` (0: a free port chosen by the system). Nothing is accepted before
    // `serve`.
    static std::expected<std::shared_ptr<HttpServer>, BindError> bind(boost::asio::any_io_executor executor,
                                                                      std::uint16_t port,
                                                                      std::shared_ptr<const RouteTable> routes,
                                                                      HttpServerOptions options = {});

    // The bound port, read back from the listener.
    virtual std::uint16_t port() const = 0;
    // Starts accepting. `on_error` runs once, on a runtime thread, when serving ends by an error
    // of the listener (never after `stop`).
    virtual void serve(std::function<void(std::string message)> on_error) = 0;
    // Stops accepting; the port is free when this returns. Later calls do nothing.
    virtual void stop() = 0;

    // Connections and upgraded sockets open now.
    virtual std::size_t open_connections() const = 0;
    virtual std::size_t open_sockets() const = 0;

    // Tests only: makes the listener fail as a broken socket would (the next accept errs).
    virtual void test_break_listener() = 0;
};

// ---- the checks of `Access::local_page`, pure so they are tested without a socket ----------------

// "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>" (without the port only for port 80).
bool loopback_host(std::string_view host, std::uint16_t port);
// The Origin is present and exactly one of `allowed`.
bool page_origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed);
// A proxy's forwarding header is present (Forwarded, X-Forwarded-For, X-Forwarded-Host, X-Real-IP,
// CF-Connecting-IP, CF-Ray): the request came through the tunnel, not from this computer.
bool forwarded_by_proxy(const HttpRequest& request);
// All three together, for a request reaching a server bound to `port`.
bool local_page_allowed(const HttpRequest& request, std::uint16_t port, const std::vector<std::string>& allowed);

// The origin ("scheme://host[:port]") of an absolute address; empty when it has none.
std::string origin_of(std::string_view url);

}  // namespace vortell::server
