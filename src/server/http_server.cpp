// The loopback server's listener and connections: all Beast code of the server area lives in this
// one file (it is costly to compile). Each accepted connection gets a strand of its own; its
// coroutine reads a request, routes it, answers, and either loops (keep-alive) or hands the socket
// to the WebSocket layer (platform/ws/accept.h) and runs the route's socket task.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/ascii.h"
#include "core/log.h"
#include "platform/ws/accept.h"
#include "server/http_server.h"
#include "server/log_impl.h"

namespace vortell::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A listener out of descriptors (or kernel memory) waits this long before accepting again.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

// Errors after which the listener still works: one connection was lost, or the process is out of
// descriptors for a moment.
bool transient(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (ascii::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The checks the WebSocket layer makes of an opening handshake, made before any handler sees the
// request, so that a route can refuse a bad upgrade without touching a one-time token.
bool complete_upgrade(const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get || req.version() < 11) return false;
    if (req.find(http::field::host) == req.end()) return false;
    if (!has_token(req[http::field::connection], "upgrade") || !has_token(req[http::field::upgrade], "websocket"))
        return false;
    if (req[http::field::sec_websocket_version] != "13") return false;
    // Base64 of 16 bytes: 22 characters and "==".
    const std::string_view key = req[http::field::sec_websocket_key];
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (char c : key.substr(0, 22)) {
        const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!b64) return false;
    }
    return true;
}

// Two Host or two Origin headers: the access checks would judge the request by one of them while
// a proxy in front may have judged it by the other.
bool repeated_identity(const http::request<http::string_body>& req) {
    for (const auto field : {http::field::host, http::field::origin}) {
        const auto range = req.equal_range(field);
        if (std::distance(range.first, range.second) > 1) return true;
    }
    return false;
}

HttpRequest to_request(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : req) r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    r.body = req.body();
    r.websocket = complete_upgrade(req);
    return r;
}

class Listener final : public HttpServer, public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::any_io_executor ex, std::shared_ptr<const RouteTable> routes, HttpServerOptions options)
        : ex_(std::move(ex)),
          routes_(std::move(routes)),
          options_(std::move(options)),
          acceptor_(ex_),
          pause_(ex_) {}

    std::expected<void, BindError> bind(std::uint16_t port) {
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            return std::unexpected(BindError{ec == asio::error::address_in_use, ec.message()});
        }
        const auto bound = acceptor_.local_endpoint(ec);
        port_ = ec ? port : bound.port();
        return {};
    }

    std::uint16_t port() const override { return port_; }

    void serve(std::function<void(std::string)> on_error) override {
        {
            std::lock_guard lock(mu_);
            if (!acceptor_.is_open() || serving_) return;
            serving_ = true;
            on_error_ = std::move(on_error);
        }
        accept_next();
    }

    void stop() override {
        std::lock_guard lock(mu_);
        stopped_.store(true);
        boost::system::error_code ignored;
        pause_.cancel();
        acceptor_.close(ignored);
    }

    std::size_t open_connections() const override { return connections_.load(); }
    std::size_t open_sockets() const override { return sockets_.load(); }

    void test_break_listener() override {
        std::lock_guard lock(mu_);
        if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    }

private:
    // One accept in flight at a time; the acceptor is touched only under `mu_`, so `stop` from
    // another thread never races the start of an accept and frees the port before it returns.
    void accept_next() {
        std::lock_guard lock(mu_);
        if (stopped_.load() || !acceptor_.is_open()) return;
        acceptor_.async_accept(asio::make_strand(ex_),
                               [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                                   self->accepted(ec, std::move(socket));
                               });
    }

    void accepted(boost::system::error_code ec, tcp::socket socket) {
        if (stopped_.load()) return;
        if (ec) {
            if (transient(ec)) {
                logger().warn("server: conexiune neacceptată: {}", ec.message());
                std::lock_guard lock(mu_);
                pause_.expires_after(kAcceptPause);
                pause_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
                    if (!wait_ec) self->accept_next();
                });
                return;
            }
            std::function<void(std::string)> report;
            {
                std::lock_guard lock(mu_);
                if (stopped_.exchange(true)) return;
                boost::system::error_code ignored;
                acceptor_.close(ignored);
                report = std::move(on_error_);
            }
            logger().error("server: {}", ec.message());
            if (report) report(ec.message());
            return;
        }
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        if (auto entry = admit(shared)) {
            ++connections_;
            auto ex = shared->get_executor();
            asio::co_spawn(ex, connection(shared_from_this(), std::move(shared), *entry), asio::detached);
        } else {
            logger().warn("server: prea multe conexiuni ocupate ({}); închid una nouă", connections_.load());
            boost::system::error_code ignored;
            shared->close(ignored);
        }
        accept_next();
    }

    // ---- the open connections -------------------------------------------------------------

    // One open connection. `awaiting_header` while it has not sent the whole header of its next
    // request; such a connection is the one closed when the limit is reached. Fields are
    // GUARDED_BY(conns_mu_).
    struct Conn {
        std::weak_ptr<tcp::socket> socket;
        asio::any_io_executor strand;
        bool awaiting_header = true;
        bool evicted = false;  // being closed to make room; no longer counted
    };
    using ConnIt = std::list<std::shared_ptr<Conn>>::iterator;

    // A place for a new connection, making room when the limit is reached: none when every open
    // connection is busy.
    std::optional<ConnIt> admit(const std::shared_ptr<tcp::socket>& socket) {
        std::lock_guard lock(conns_mu_);
        if (counted_ >= options_.limits.max_connections) {
            // Oldest first: the list is in the order the connections came.
            auto victim = std::find_if(conns_.begin(), conns_.end(), [](const std::shared_ptr<Conn>& c) {
                return c->awaiting_header && !c->evicted;
            });
            if (victim == conns_.end()) return std::nullopt;
            std::shared_ptr<Conn> conn = *victim;
            conn->evicted = true;
            --counted_;
            logger().warn("server: limita de conexiuni atinsă; închid cea mai veche conexiune fără cerere completă");
            // Closed on its own strand, where its reads run; skipped when it has meanwhile sent
            // its header (then the limit is passed by one until a connection ends).
            asio::post(conn->strand, [self = shared_from_this(), conn] {
                std::shared_ptr<tcp::socket> socket;
                {
                    std::lock_guard lock(self->conns_mu_);
                    if (!conn->awaiting_header) return;
                    socket = conn->socket.lock();
                }
                if (socket && socket->is_open()) {
                    boost::system::error_code ignored;
                    socket->shutdown(tcp::socket::shutdown_both, ignored);
                    socket->close(ignored);
                }
            });
        }
        ++counted_;
        auto conn = std::make_shared<Conn>();
        conn->socket = socket;
        conn->strand = socket->get_executor();
        conns_.push_back(std::move(conn));
        return std::prev(conns_.end());
    }

    void set_awaiting_header(ConnIt it, bool awaiting) {
        std::lock_guard lock(conns_mu_);
        (*it)->awaiting_header = awaiting;
    }

    void release(ConnIt it) {
        std::lock_guard lock(conns_mu_);
        if (!(*it)->evicted) --counted_;
        conns_.erase(it);
    }

    // Runs on the connection's strand.
    static asio::awaitable<void> connection(std::shared_ptr<Listener> self, std::shared_ptr<tcp::socket> socket,
                                            ConnIt entry) {
        struct Count {
            Listener* l;
            ConnIt entry;
            ~Count() {
                l->release(entry);
                --l->connections_;
            }
        } count{self.get(), entry};
        const HttpLimits& limits = self->options_.limits;
        beast::flat_buffer buffer;
        asio::steady_timer deadline(socket->get_executor());
        for (;;) {
            // The time a peer gets for one request (and a kept-alive connection for the next).
            deadline.expires_after(limits.request_timeout);
            deadline.async_wait([weak = std::weak_ptr<tcp::socket>(socket)](boost::system::error_code ec) {
                if (ec) return;
                if (auto s = weak.lock()) {
                    boost::system::error_code ignored;
                    s->shutdown(tcp::socket::shutdown_both, ignored);
                    s->close(ignored);
                }
            });
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
            parser.body_limit(limits.max_body_bytes);
            auto [read_ec, n] = co_await http::async_read_header(*socket, buffer, parser, kTuple);
            (void)n;
            if (!read_ec) {
                self->set_awaiting_header(entry, false);
                if (!parser.is_done()) {
                    auto [body_ec, body_n] = co_await http::async_read(*socket, buffer, parser, kTuple);
                    (void)body_n;
                    read_ec = body_ec;
                }
            }
            deadline.cancel();
            if (read_ec) {
                unsigned status = 0;
                if (read_ec == http::error::body_limit) {
                    status = 413;
                } else if (read_ec == http::error::header_limit) {
                    status = 431;
                } else if (read_ec.category() == http::make_error_code(http::error::bad_method).category() &&
                           read_ec != http::error::end_of_stream && read_ec != http::error::partial_message) {
                    status = 400;  // a malformed request (Beast's parser errors)
                }
                if (status != 0 && socket->is_open()) co_await bare(*socket, status, 11, false);
                co_return;
            }
            http::request<http::string_body> req = parser.release();
            if (repeated_identity(req)) {
                logger().warn("server: cerere cu antete Host sau Origin repetate refuzată");
                co_await bare(*socket, 400, req.version(), false);
                co_return;
            }
            HttpRequest request = to_request(req);
            const bool keep_alive = req.keep_alive();
            const unsigned version = req.version();

            RouteTable::Match match = self->routes_->find(request.method, request.path);
            if (!match.route) {
                const bool written = co_await bare(*socket, match.status, version, keep_alive);
                if (!written || !keep_alive || self->stopped_.load()) co_return;
                self->set_awaiting_header(entry, true);
                continue;
            }
            if (match.route->access == Access::local_page &&
                !local_page_allowed(request, self->port_, self->options_.page_origins)) {
                logger().warn("server: {} refuzat: gazdă sau origine străină", request.path);
                co_await bare(*socket, 403, version, false);
                co_return;
            }
            // A socket slot is taken before the handler runs, so a refusal never spends a token.
            bool slot = false;
            if (request.websocket) {
                // The last few slots are kept for the application's own page.
                const std::size_t reserved = std::min(limits.reserved_local_sockets, limits.max_sockets);
                const std::size_t cap = match.route->access == Access::local_page ? limits.max_sockets
                                                                                  : limits.max_sockets - reserved;
                if (++self->sockets_ > cap) {
                    --self->sockets_;
                    logger().warn("server: prea multe conexiuni WebSocket; refuz {}", request.path);
                    co_await bare(*socket, 503, version, false);
                    co_return;
                }
                slot = true;
            }
            struct Slot {
                Listener* l;
                bool held;
                ~Slot() {
                    if (held) --l->sockets_;
                }
            } slot_guard{self.get(), slot};

            HttpReply reply;
            try {
                auto handling = match.route->handler(std::move(request));
                reply = co_await std::move(handling);
            } catch (const std::exception& e) {
                logger().error("server: {} a eșuat: {}", match.route->path, e.what());
                reply = HttpReply::empty(500);
            }
            if (reply.socket) {
                if (!slot) {
                    co_await bare(*socket, 400, version, false);
                    co_return;
                }
                auto accepting = platform::ws::accept(std::move(*socket), std::move(req), reply.socket_options);
                auto conn = co_await std::move(accepting);
                if (!conn) {
                    logger().warn("server: {}: conexiunea WebSocket nu s-a deschis: {}", match.route->path,
                                  conn.error().message);
                    co_return;
                }
                try {
                    auto task = reply.socket(std::move(*conn));
                    co_await std::move(task);
                } catch (const std::exception& e) {
                    logger().error("server: {}: conexiunea WebSocket a eșuat: {}", match.route->path, e.what());
                }
                co_return;
            }
            const bool written = co_await write(*socket, reply.response, version, keep_alive);
            if (!written || !keep_alive || self->stopped_.load()) co_return;
            self->set_awaiting_header(entry, true);
        }
    }

    // An answer of only a status and an empty body.
    static asio::awaitable<bool> bare(tcp::socket& socket, unsigned status, unsigned version, bool keep_alive) {
        HttpResponse response;
        response.status = status;
        co_return co_await write(socket, response, version, keep_alive);
    }

    // True when the answer was written.
    static asio::awaitable<bool> write(tcp::socket& socket, const HttpResponse& response, unsigned version,
                                       bool keep_alive) {
        http::response<http::string_body> res(static_cast<http::status>(response.status), version);
        res.set(http::field::server, "Vortell/1.0.0");
        res.set(http::field::cache_control, "no-store");
        if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
        for (const HttpHeader& h : response.headers) res.set(h.name, h.value);
        res.keep_alive(keep_alive);
        res.body() = response.body;
        res.prepare_payload();
        auto [ec, n] = co_await http::async_write(socket, res, kTuple);
        (void)n;
        if (ec || !keep_alive) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        co_return !ec;
    }

    const asio::any_io_executor ex_;
    const std::shared_ptr<const RouteTable> routes_;
    const HttpServerOptions options_;
    std::uint16_t port_ = 0;

    std::mutex mu_;
    tcp::acceptor acceptor_;   // GUARDED_BY(mu_) once serving
    asio::steady_timer pause_;  // GUARDED_BY(mu_)
    bool serving_ = false;      // GUARDED_BY(mu_)
    std::function<void(std::string)> on_error_;  // GUARDED_BY(mu_)
    std::atomic<bool> stopped_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> sockets_{0};

    std::mutex conns_mu_;
    std::list<std::shared_ptr<Conn>> conns_;  // GUARDED_BY(conns_mu_): in the order they came
    std::size_t counted_ = 0;    // GUARDED_BY(conns_mu_): those not being closed to make room
};

}  // namespace

std::expected<std::shared_ptr<HttpServer>, BindError> HttpServer::bind(asio::any_io_executor executor,
                                                                       std::uint16_t port,
                                                                       std::shared_ptr<const RouteTable> routes,
                                                                       HttpServerOptions options) {
    auto listener = std::make_shared<Listener>(std::move(executor), std::move(routes), std::move(options));
    if (auto bound = listener->bind(port); !bound) return std::unexpected(std::move(bound.error()));
    return std::shared_ptr<HttpServer>(std::move(listener));
}

}  // namespace vortell::server
