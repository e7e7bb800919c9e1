// Connections without TLS (ws://): tests and local peers, and the server side of the local
// server's sockets.
#include "platform/ws/accept.h"
#include "platform/ws/session_impl.h"

namespace vortell::platform::ws::detail {

// Only builds the session and hands the opening to `await_opening`, which runs it on `strand` and
// turns a cancellation of the caller into `abort`.
asio::awaitable<Outcome<std::shared_ptr<Shared>>> open_plain(asio::any_io_executor strand, Address address,
                                                             ConnectOptions options) {
    std::string desc = "ws " + host_header(address);
    // `strand` goes in twice: first for the session's timer, resolver and loops, last as the
    // constructor argument of the TCP socket.
    auto session = std::make_shared<Session<tcp::socket>>(strand, options, std::move(desc), strand);
    // A default `error_code` means success, so `open` goes straight from the TCP connect to the
    // upgrade.
    auto no_tls = [](tcp::socket&, const Address&) -> asio::awaitable<boost::system::error_code> {
        co_return boost::system::error_code();
    };
    // Nothing runs yet: an awaitable starts only when awaited or spawned.
    auto opening = session->open(std::move(address), std::move(options), no_tls);
    auto waiting = await_opening(session, std::move(opening));
    co_return co_await std::move(waiting);
}

}  // namespace vortell::platform::ws::detail

namespace vortell::platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<Outcome<std::shared_ptr<Connection>>> accept(detail::tcp::socket socket,
                                                            beast::http::request<beast::http::string_body> request,
                                                            ConnectOptions options) {
    using detail::Session;
    // The session's loops, timer and cuts all run on the socket's own executor, so it must be a
    // strand.
    auto strand = socket.get_executor();
    boost::system::error_code ec;
    // Read before the socket is moved away; a failure here only shortens the description.
    const auto peer = socket.remote_endpoint(ec);
    std::string desc = ec ? std::string("ws peer") : "ws peer " + peer.address().to_string() + ":" + std::to_string(peer.port());
    auto session = std::make_shared<Session<detail::tcp::socket>>(strand, options, std::move(desc), std::move(socket));
    auto accepting = session->accept(std::move(request), std::move(options));
    auto accepted = co_await asio::co_spawn(strand, std::move(accepting), asio::use_awaitable);
    // The session has already cut its socket when the handshake failed.
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    co_return detail::Access::make(std::move(*accepted));
}

}  // namespace vortell::platform::ws
