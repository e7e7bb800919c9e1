// The SIP transports of one connection attempt: a UDP socket, a TCP connection or a TLS
// connection to the account's server (or outbound proxy). Each hands whole messages to its owner
// and sends whole messages; a stream transport frames them by Content-Length.
//
// Threading: a transport is created on its owner's strand (the account's signalling strand) and
// calls its handlers there, one at a time. `send` and `close` must be called on that strand too.
// One writer per transport: sends are queued and written in order; a stream whose queue passes
// `kMaxQueued` messages is stuck and is closed (the owner hears `on_closed`).
//
// Bounds: a datagram or framed message longer than `kMaxMessageBytes` (message.h) is dropped
// (UDP) or closes the connection (streams: the framing is lost).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/phrase.h"
#include "telephony/sip/config.h"

namespace vortell::telephony::sip {

using SipEndpoint = boost::asio::ip::udp::endpoint;  // an address and a port, whatever the transport

inline constexpr std::size_t kMaxQueued = 256;

class Transport {
public:
    struct Handlers {
        // One message's text and where it came from.
        std::function<void(std::string text, const SipEndpoint& from)> on_message;
        // A stream transport's connection ended (never called for UDP, nor after `close`).
        std::function<void(std::string reason)> on_closed;
    };

    virtual ~Transport() = default;
    virtual SipTransport kind() const = 0;
    // The local address and port of the socket or connection.
    virtual SipEndpoint local() const = 0;
    // Starts reading. Call once.
    virtual void start(Handlers handlers) = 0;
    // Queues one message. UDP sends to `to`; a stream sends over its connection whatever `to` is.
    virtual void send(std::string text, const SipEndpoint& to) = 0;
    // Whether a message from `from` arrived over this transport's own connection to the server
    // (always false for UDP, where anyone can send).
    virtual bool own_connection() const = 0;
    // Ends reading and writing; idempotent.
    virtual void close() = 0;
};

// What went wrong opening a transport: the failure's text (the stack's own words, or a sentence of
// ours, which the account's status keeps in every UI language), and whether it was a time limit.
struct TransportFailure {
    i18n::Phrase text;
    bool timed_out = false;
};

template <class T>
using TransportResult = std::expected<T, TransportFailure>;

// A UDP socket bound to `local_ip` on a free port, on `strand`, its receive buffer sized for a
// burst of INVITEs.
TransportResult<std::shared_ptr<Transport>> open_udp(boost::asio::any_io_executor strand,
                                                     const boost::asio::ip::address& local_ip);

// A TCP connection to `remote` within `limit`, on `strand`.
boost::asio::awaitable<TransportResult<std::shared_ptr<Transport>>> connect_tcp(
    boost::asio::any_io_executor strand, SipEndpoint remote, std::chrono::milliseconds limit);

// Certificate checks of a TLS connection.
struct TlsOptions {
    // The name presented (SNI) and checked against the certificate; an IP address is checked
    // against the certificate's address entries and sent without SNI.
    std::string server_name;
    // Check the chain against the system's trust store and the name. Off: the certificate is
    // pinned on first use instead (`pin` below).
    bool verify = true;
    // With `verify` off: the SHA-256 fingerprint (lower-case hex of the DER certificate) the
    // server must present; none to accept any certificate and learn it (`pinned` gets it).
    std::optional<std::string> pin;
};

struct TlsConnection {
    std::shared_ptr<Transport> transport;
    std::string fingerprint;  // of the server's certificate (SHA-256, lower-case hex)
};

// A TLS connection to `remote` within `limit`, on `strand`. The failure text of a refused
// certificate names the reason (OpenSSL's verification text, or the pin mismatch).
boost::asio::awaitable<TransportResult<TlsConnection>> connect_tls(boost::asio::any_io_executor strand,
                                                                   SipEndpoint remote, TlsOptions options,
                                                                   std::chrono::milliseconds limit);

}  // namespace vortell::telephony::sip
