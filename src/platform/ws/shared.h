// Internal: the state a connection's handles share with its reader and writer loops, and the
// entry points of the two socket kinds. Only the files of platform/ws include this.
//
// Everything below `mu` is guarded by it. The loops run on `strand`; handles call in from any
// thread and only touch the guarded state and the notifiers (which they wake under `mu`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/runtime/notifier.h"
#include "platform/ws/ws.h"

namespace vortell::platform::ws::detail {

struct Frame {
    Kind kind = Kind::text;
    std::string data;
};

struct Shared : std::enable_shared_from_this<Shared> {
    Shared(boost::asio::any_io_executor strand_ex, const ConnectOptions& options, std::string description);
    virtual ~Shared() = default;

    // Cuts the socket at once (posted to the strand); the loops then end.
    virtual void abort() = 0;
    // Cuts the socket `close_timeout` from now unless the closing handshake ended before.
    virtual void arm_close_deadline() = 0;

    // REQUIRES: mu is held. The ending of the receiving side (an error or the peer's close).
    void end_locked(Error error);
    // REQUIRES: mu is held. A failure of the sending side.
    void fail_send_locked(Error error);
    // REQUIRES: mu is held. Something changed for the owner (see `Connection::wait`).
    void notify_owner_locked() {
        owner_signal = true;
        owner_rx.wake_locked();
    }

    const boost::asio::any_io_executor strand;
    const std::size_t max_frames;
    const std::size_t max_bytes;
    const std::size_t max_incoming;
    const std::size_t max_incoming_bytes;
    const std::chrono::milliseconds close_timeout;
    const std::string description;
    std::shared_ptr<const void> keepalive;  // what the socket needs to outlive it (the TLS context)

    std::mutex mu;
    // Outgoing.
    std::deque<Frame> out;
    std::size_t out_bytes = 0;
    bool writing = false;            // a frame taken from `out` is being written
    std::uint64_t written = 0;
    std::optional<Error> send_error;  // set once: a write failed, sending was stopped or cancelled
    bool close_requested = false;
    std::uint16_t close_code = 1000;
    std::string close_reason;
    // Incoming.
    std::deque<Message> in;
    std::size_t in_bytes = 0;
    std::optional<Error> ended;  // the receiving side is over; given after `in` is drained
    bool cancelled = false;
    bool owner_signal = false;  // an event since the owner's last `wait`

    runtime::detail::Notifier owner_rx;  // receive / wait
    runtime::detail::Notifier owner_tx;  // send / flush
    runtime::detail::Notifier writer;    // the writer loop: frames, close, cancel
    runtime::detail::Notifier reader;    // the reader loop: room in `in`
};

// Makes the owner's handle of an opened connection.
struct Access {
    static std::shared_ptr<Connection> make(std::shared_ptr<Shared> shared);
};

// The two socket kinds (plain.cpp, tls.cpp): connect, upgrade, and start the loops. Run on
// `strand`.
boost::asio::awaitable<Outcome<std::shared_ptr<Shared>>> open_plain(boost::asio::any_io_executor strand,
                                                                    Address address, ConnectOptions options);
boost::asio::awaitable<Outcome<std::shared_ptr<Shared>>> open_tls(boost::asio::any_io_executor strand,
                                                                  Address address, ConnectOptions options);

}  // namespace vortell::platform::ws::detail
