// Internal: the socket side of a connection, written once over the next layer (a TCP socket, or
// TLS over it) and instantiated once in plain.cpp and once in tls.cpp. Heavy: include it nowhere
// else.
//
// One reader loop and one writer loop per connection, both coroutines on the connection's strand.
// Beast allows one read and one write (a close counts as a write) at a time; the single writer
// keeps that rule, and the reader never writes (Beast answers pings inside the read).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include <type_traits>
#include <utility>

#include "platform/ws/shared.h"

namespace vortell::platform::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kMaxRefusalBody = 64 * 1024;

// A failure of an established connection.
inline Error classify(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
        ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated) {
        return Error{ErrorKind::dropped, ec.message()};
    }
    return Error{ErrorKind::io, ec.message()};
}

inline bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// "host" or "host:port" as the Host header shows it (IPv6 literals in brackets).
inline std::string host_header(const Address& a) {
    std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    const bool default_port = (a.tls && a.port == "443") || (!a.tls && a.port == "80");
    return default_port ? host : host + ":" + a.port;
}

// Runs `opening` (connect and upgrade of `session`) on the session's strand and waits for it. A
// cancellation of the caller (a time limit around the connect) cuts the socket, which ends the
// step that is running; the opening's own result always comes back, so one that succeeded just
// before is never dropped with its loops still running. The caller's cancellation is not handed
// to the strand by Asio: it would post a raw pointer into the caller's slot there, to run after
// the opening ended and the caller went on and freed or reused that slot.
inline asio::awaitable<Outcome<std::shared_ptr<Shared>>> await_opening(
    std::shared_ptr<Shared> session, asio::awaitable<Outcome<std::shared_ptr<Shared>>> opening) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto deaf = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    auto run = asio::co_spawn(session->strand, std::move(opening), std::move(deaf));
    // Held by the caller's slot until the opening completes (Asio clears it then); `abort` only
    // posts, with the session shared.
    auto caller_slot = state.slot();
    if (caller_slot.is_connected()) {
        caller_slot.assign([session](asio::cancellation_type) { session->abort(); });
    }
    co_return co_await std::move(run);
}

template <class Next>
class Session final : public Shared {
public:
    template <class... Args>
    Session(asio::any_io_executor strand_ex, const ConnectOptions& options, std::string desc, Args&&... next)
        : Shared(strand_ex, options, std::move(desc)),
          ws_(std::forward<Args>(next)...),
          timer_(strand_ex),
          resolver_(strand_ex) {}

    websocket::stream<Next>& ws() { return ws_; }

    void abort() override {
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        asio::post(strand, [self] { self->cut(); });
    }

    void arm_close_deadline() override {
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        asio::post(strand, [self] {
            self->timer_.expires_after(self->close_timeout);
            self->timer_.async_wait([self](boost::system::error_code ec) {
                if (!ec) self->cut();
            });
        });
    }

    // On the strand.
    void cut() {
        boost::system::error_code ignored;
        resolver_.cancel();
        auto& socket = beast::get_lowest_layer(ws_);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer_.cancel();
    }

    // Resolve, connect, (TLS), upgrade; on the strand. `tls_step` runs the TLS handshake (or
    // nothing) and gives its error.
    template <class TlsStep>
    asio::awaitable<Outcome<std::shared_ptr<Shared>>> open(Address a, ConnectOptions o, TlsStep tls_step) {
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        arm_opening_deadline(o.timeout);
        auto failed = [this](Error e) -> Outcome<std::shared_ptr<Shared>> {
            timer_.cancel();
            if (timed_out_) return std::unexpected(Error{ErrorKind::timeout, "connecting took too long"});
            return std::unexpected(std::move(e));
        };

        auto [resolve_ec, results] = co_await resolver_.async_resolve(a.host, a.port, kTuple);
        if (resolve_ec) co_return failed(Error{ErrorKind::connect, resolve_ec.message()});
        auto [connect_ec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(ws_), results, kTuple);
        (void)endpoint;
        if (connect_ec) co_return failed(Error{ErrorKind::connect, connect_ec.message()});
        boost::system::error_code tls_ec = co_await tls_step(ws_.next_layer(), a);
        if (tls_ec) co_return failed(Error{ErrorKind::connect, tls_ec.message()});

        ws_.set_option(websocket::stream_base::decorator(
            [headers = std::move(o.headers)](websocket::request_type& req) {
                req.set(beast::http::field::user_agent, "Vortell/1.0.0");
                for (const Header& h : headers) req.set(h.name, h.value);
            }));
        ws_.read_message_max(o.max_message_bytes);
        ws_.auto_fragment(false);
        websocket::response_type res;
        const std::string host = host_header(a);
        auto [upgrade_ec] = co_await ws_.async_handshake(res, host, a.target, kTuple);
        if (upgrade_ec) {
            const unsigned status = res.result_int();
            if (status != 0 && status != 101 && !timed_out_) {
                timer_.cancel();
                std::string body = res.body().substr(0, kMaxRefusalBody);
                co_return std::unexpected(
                    Error{ErrorKind::refused, "the server refused the upgrade", static_cast<std::uint16_t>(status),
                          std::move(body)});
            }
            co_return failed(Error{ErrorKind::connect, upgrade_ec.message()});
        }
        timer_.cancel();
        if (timed_out_) co_return failed(Error{});

        asio::co_spawn(strand, read_loop(self), asio::detached);
        asio::co_spawn(strand, write_loop(self), asio::detached);
        co_return std::shared_ptr<Shared>(self);
    }

    // The server side: answer an upgrade request already read; on the strand.
    asio::awaitable<Outcome<std::shared_ptr<Shared>>> accept(beast::http::request<beast::http::string_body> request,
                                                             ConnectOptions o) {
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        arm_opening_deadline(o.timeout);
        // Idle peers are pinged and dropped after five minutes of silence; the handshake limit is
        // ours (the timer above), not Beast's.
        websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
        limits.handshake_timeout = websocket::stream_base::none();
        ws_.set_option(limits);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(beast::http::field::server, "Vortell/1.0.0"); }));
        ws_.read_message_max(o.max_message_bytes);
        ws_.auto_fragment(false);
        auto [ec] = co_await ws_.async_accept(request, kTuple);
        timer_.cancel();
        if (ec || timed_out_) {
            cut();
            co_return std::unexpected(
                Error{timed_out_ ? ErrorKind::timeout : ErrorKind::connect, timed_out_ ? "the handshake took too long" : ec.message()});
        }
        asio::co_spawn(strand, read_loop(self), asio::detached);
        asio::co_spawn(strand, write_loop(self), asio::detached);
        co_return std::shared_ptr<Shared>(self);
    }

private:
    // The whole opening (connect and upgrade, or the server's answer) within `limit`: past it the
    // socket is cut and `timed_out_` tells why. On the strand.
    void arm_opening_deadline(std::chrono::milliseconds limit) {
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        timed_out_ = false;
        timer_.expires_after(limit);
        timer_.async_wait([self](boost::system::error_code ec) {
            if (ec) return;
            self->timed_out_ = true;
            self->cut();
        });
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Session> self) {
        (void)self;  // keeps the session alive while the loop runs
        beast::flat_buffer buffer;
        // One message always fits; past either bound reading pauses until the owner takes some.
        auto room = [this] {
            return in.empty() || (in.size() < max_incoming && in_bytes < max_incoming_bytes) || cancelled ||
                   ended.has_value();
        };
        for (;;) {
            co_await reader.park(mu, room);
            {
                std::lock_guard lock(mu);
                if (cancelled || ended) co_return;
            }
            buffer.clear();
            auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
            (void)n;
            std::lock_guard lock(mu);
            if (ec == websocket::error::closed) {
                const websocket::close_reason& r = ws_.reason();
                in.push_back(Message{Kind::close, std::string(r.reason.data(), r.reason.size()),
                                     static_cast<std::uint16_t>(r.code)});
                end_locked(Error{ErrorKind::closed, "the peer closed the connection"});
                co_return;
            }
            if (ec) {
                end_locked(cancelled ? Error{ErrorKind::closed, "the connection was cancelled"} : classify(ec));
                co_return;
            }
            in.push_back(Message{ws_.got_text() ? Kind::text : Kind::binary, beast::buffers_to_string(buffer.data()), 0});
            in_bytes += in.back().data.size();
            notify_owner_locked();
        }
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
        (void)self;  // keeps the session alive while the loop runs
        auto ready = [this] { return !out.empty() || close_requested || cancelled; };
        for (;;) {
            co_await writer.park(mu, ready);
            Frame frame;
            bool closing = false;
            websocket::close_reason reason;
            {
                std::lock_guard lock(mu);
                if (cancelled) co_return;
                if (!out.empty()) {
                    frame = std::move(out.front());
                    out.pop_front();
                    out_bytes -= frame.data.size();
                    writing = true;
                } else if (close_requested) {
                    closing = true;
                    reason.code = close_code;
                    reason.reason = close_reason;
                } else {
                    continue;
                }
            }
            if (closing) {
                // Beast waits for the peer's close frame without a limit of its own: the deadline
                // armed by `close` cuts the socket.
                auto [close_ec] = co_await ws_.async_close(reason, kTuple);
                (void)close_ec;
                timer_.cancel();
                std::lock_guard lock(mu);
                fail_send_locked(Error{ErrorKind::closed, "the connection was closed"});
                co_return;
            }
            ws_.text(frame.kind == Kind::text);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.data), kTuple);
            (void)n;
            std::lock_guard lock(mu);
            writing = false;
            if (ec) {
                fail_send_locked(cancelled ? Error{ErrorKind::closed, "the connection was cancelled"} : classify(ec));
                cut();  // the reader ends too: a connection that cannot send is over
                co_return;
            }
            ++written;
            owner_tx.wake_locked();
            notify_owner_locked();
        }
    }

    websocket::stream<Next> ws_;
    asio::steady_timer timer_;  // the connect deadline, then the closing handshake's
    tcp::resolver resolver_;
    bool timed_out_ = false;
};

}  // namespace vortell::platform::ws::detail
