// The outgoing WebSocket client of the whole program (speech streams, carriers' test peers).
//
//   auto conn = co_await ws::connect("wss://api.example/v1/listen?x=1", {.headers = {...}});
//   if (!conn) ...conn.error().kind...
//   (*conn)->try_send(ws::Kind::binary, bytes);      // never waits: false when the queue is full
//   auto msg = co_await (*conn)->receive();           // text, binary, or the peer's close frame
//   (*conn)->close(1000);                             // after the queued frames; never waits
//
// Contracts:
// - "wss://" addresses use TLS 1.2 or newer with SNI and host-name verification against the
//   system's trust store (Debian's ca-certificates). There is no switch to turn verification off;
//   tests add their own CA with `test_trust_ca`, which nothing in the application calls.
// - Outgoing frames go through one bounded queue (frames and bytes) drained by one writer, in
//   order. `try_send` never waits; `send` waits for room. A write error fails the connection: every
//   later send and flush reports it.
// - Incoming frames are read ahead into a bounded queue; past the bound reading pauses, so a slow
//   owner slows the peer instead of growing memory. Pings are answered inside; ping and pong
//   frames never reach the owner. The end of the stream is a `close` message (the peer's close
//   frame, with its code) or an error (`dropped` when the connection ended without a close frame).
// - Waiting (`receive`, `wait`, `send`, `flush`) is cancellable and safe to race against a timer:
//   a cancelled wait consumes nothing. One coroutine at a time may wait on the receiving side
//   (`receive`, `wait`) and one on the sending side (`send`, `flush`).
// - Nothing here has a deadline except connecting (`ConnectOptions::timeout`) and the closing
//   handshake (`close_timeout`): the owner bounds its own waits.
// - Dropping the last handle ends the connection at once, unless `close` was asked for: then the
//   closing handshake finishes in the background, bounded by `close_timeout`.
// - Every operation is safe from any thread. All socket work runs on a strand of the executor of
//   the coroutine that called `connect`; the connection must not outlive that executor's context.
//
// The server side of the same connection (a socket accepted from an HTTP upgrade) is opened with
// `accept` (accept.h); everything above holds for it too.
//
// All Beast and OpenSSL code lives in plain.cpp and tls.cpp (they are costly to compile); this
// header includes neither.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vortell::platform::ws {

enum class ErrorKind {
    invalid_request,  // not a ws:// or wss:// address with a host, or a header that cannot be sent
    timeout,          // connecting and the opening handshake took longer than allowed
    connect,          // resolving, connecting or the TLS handshake failed (an unknown CA, a wrong name)
    refused,          // the server answered the upgrade with an HTTP status (see `status`, `body`)
    dropped,          // the connection ended without a close frame (end of stream, reset)
    io,               // any other read or write failure, a protocol violation, a too large message
    closed,           // the connection was closed, cancelled, or sending was stopped by its owner
    tls_setup,        // the TLS configuration could not be built
};

struct Error {
    ErrorKind kind = ErrorKind::io;
    std::string message;       // one line from the library, without the address
    std::uint16_t status = 0;  // `refused`: the HTTP status of the answer
    std::string body;          // `refused`: the answer's body (at most 64 KiB)
};

template <class T>
using Outcome = std::expected<T, Error>;

enum class Kind : std::uint8_t { text, binary, close };

struct Message {
    Kind kind = Kind::text;
    std::string data;                 // text or binary payload; for `close`, the reason
    std::uint16_t close_code = 0;     // `close`: the peer's code, 0 when its frame carried none
};

struct Header {
    std::string name;
    std::string value;
};

// A parsed ws:// or wss:// address.
struct Address {
    bool tls = false;
    std::string host;  // without brackets for IPv6 literals
    std::string port;  // explicit, or 80 / 443
    std::string target;  // path and query, at least "/"
};
// Fails with `invalid_request` for another scheme, an empty host, a bad port or a fragment.
Outcome<Address> parse_address(std::string_view url);

// A TLS client configuration: the system's trust store plus any CA given by `test_trust_ca`,
// TLS 1.2 and 1.3, no client certificate. Made once per connection when none is given.
class TlsConfig;
Outcome<std::shared_ptr<const TlsConfig>> tls_config();

// Tests only: trusts the CA certificates of `pem` in every TLS configuration made afterwards
// (besides the system's store); an empty text forgets them.
void test_trust_ca(std::string pem);

struct ConnectOptions {
    std::vector<Header> headers;  // added to the upgrade request (keys: never logged)
    std::chrono::milliseconds timeout{10'000};  // resolving, connecting, TLS and upgrade together
    std::shared_ptr<const TlsConfig> tls;       // wss:// only; none: `tls_config()`
    std::size_t max_message_bytes = 4 << 20;    // larger incoming messages fail the connection
    std::size_t send_queue_frames = 64;         // bounds of the outgoing queue
    std::size_t send_queue_bytes = 1 << 20;
    std::size_t receive_queue_frames = 64;      // incoming messages read ahead, and their bytes
    std::size_t receive_queue_bytes = 1 << 20;
    std::chrono::milliseconds close_timeout{3'000};  // closing handshake before the socket is cut
};

class Connection;

// Opens a connection (on a strand of the calling coroutine's executor).
boost::asio::awaitable<Outcome<std::shared_ptr<Connection>>> connect(std::string url,
                                                                     ConnectOptions options = {});

namespace detail {
struct Shared;
struct Access;
}

class Connection {
public:
    enum class Queued { yes, full, closed };

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // ---- sending ----
    // Queues a text or binary frame; `full` past the bounds (an empty queue always takes one
    // frame), `closed` after an error, `close`, `stop_sending` or `cancel`.
    Queued try_send(Kind kind, std::string data);
    // Waits for room; the connection's error (or `closed`) when it cannot be sent.
    boost::asio::awaitable<Outcome<void>> send(Kind kind, std::string data);
    // Waits until every queued frame was written; the write error when one failed.
    boost::asio::awaitable<Outcome<void>> flush();
    // True when nothing is queued or being written.
    bool send_idle() const;
    // Frames written so far (the owner's measure of sending progress).
    std::uint64_t frames_written() const;
    // Why sending ended (a write error, `stop_sending`, `close`, `cancel`); none while it works.
    std::optional<Error> send_failure() const;
    // From now on sends fail and queued frames are dropped (the owner stopped listening).
    void stop_sending();
    // Sends a close frame with `code` after the queued frames and ends the connection when the
    // peer answers it, or after `close_timeout`. Later calls do nothing.
    void close(std::uint16_t code = 1000, std::string reason = {});

    // ---- receiving ----
    // The next incoming message or the ending error, without waiting; none when nothing is there.
    std::optional<Outcome<Message>> poll();
    // The next incoming message. After the peer's close message, and after an error, every later
    // receive gives the ending error (`closed` after a close message).
    boost::asio::awaitable<Outcome<Message>> receive();
    // Completes once something may have changed for the owner: a message or the end arrived, or a
    // frame was written, or sending failed. Spurious wake-ups are possible; nothing is consumed.
    boost::asio::awaitable<void> wait();

    // Wakes the coroutine in `wait` (a spurious wake-up), so it can look at state of its own.
    void interrupt();

    // Ends the connection at once: pending operations fail with `closed`.
    void cancel();

private:
    friend boost::asio::awaitable<Outcome<std::shared_ptr<Connection>>> connect(std::string, ConnectOptions);
    friend struct detail::Access;  // the server side (accept.h) makes handles too
    explicit Connection(std::shared_ptr<detail::Shared> shared);
    std::shared_ptr<detail::Shared> s_;
};

std::string_view kind_name(ErrorKind kind);

}  // namespace vortell::platform::ws
