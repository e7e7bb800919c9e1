// The server side of a WebSocket: the connection of a socket whose HTTP upgrade request the
// caller has already read and checked (a loopback server's route). After the 101 answer the
// connection behaves exactly as one opened by `connect` (ws.h): one bounded outgoing queue, one
// writer, a bounded read-ahead, `close` and `cancel` as there.
//
// This header names Beast's HTTP request and Asio's TCP socket: include it only from the one file
// of a server that already speaks HTTP with Beast (compile cost).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/ws/ws.h"

namespace vortell::platform::ws {

// Answers `request` with 101 and starts the connection's loops. Of `options` these apply:
// `timeout` (the opening handshake: writing the 101 answer), `max_message_bytes`, the four queue
// bounds and `close_timeout`; `headers` and `tls` are ignored. An idle peer is pinged and, when it
// stays silent for five minutes, dropped.
//
// REQUIRES: the socket's executor is a strand: the connection's loops run on it, so the caller's
// own work on that socket must have ended (it hands the socket over).
// Fails with `connect` when the answer cannot be written or the request is not a valid upgrade.
boost::asio::awaitable<Outcome<std::shared_ptr<Connection>>> accept(
    boost::asio::ip::tcp::socket socket, boost::beast::http::request<boost::beast::http::string_body> request,
    ConnectOptions options = {});

}  // namespace vortell::platform::ws
