// The SIP endpoint of one connection attempt: the transaction layer (libosip2's four state
// machines) over one transport, driven from the account's signalling strand.
//
//   transport -> parse -> matching transaction (retransmission absorbed, response delivered)
//                      -> copy of an INVITE answered 2xx -> `on_request` (a repeat, no transaction)
//                      -> a new INVITE screened (`on_screen`: a stranger's gets one stateless
//                         answer at most, and nothing is kept)
//                      -> malformed: one stateless error (request_check.h)
//                      -> new server transaction -> `on_request` handler
//   `request` -> client transaction -> transport (retransmitted on UDP by timers E/A)
//
// Timers run on the strand: after every event the endpoint asks libosip2 for its next timeout
// and re-arms one steady timer. A transaction that ends is freed after the state machines have
// returned, never inside their callbacks.
//
// Threading: every member, and every member of `ServerTx`, must be called on `strand()`; the
// handlers are called there. Awaiting `request` must happen on the strand too.
//
// Logging: with the "sip" area at Debug, every message sent and received is written with its
// credentials (Authorization headers) blanked and phone numbers in URIs masked.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "telephony/sip/failure_texts.h"
#include "telephony/sip/message.h"
#include "telephony/sip/transport.h"

namespace vortell::telephony::sip {

class Endpoint;

// One incoming request and its server transaction (none for an ACK, which has no transaction of
// its own, nor for a repeat).
class ServerTx {
public:
    const SipMessage& request() const { return request_; }
    // Where it came from, and whether it arrived over the account's own TCP/TLS connection.
    const SipEndpoint& source() const { return source_; }
    bool own_connection() const { return own_connection_; }
    // Whether a final answer was sent.
    bool answered() const { return final_sent_; }
    // A copy of an INVITE whose transaction already ended with a 2xx: it has no transaction, and
    // the dialog answers it by sending that 2xx again (RFC 3261 §13.3.1.4).
    bool repeat() const { return repeat_; }
    // The To tag of our answers: the request's own when it has one, else a fresh one (every
    // answer but 100 carries it, §8.2.6.2; a dialog made from this request takes it as its own).
    const std::string& local_tag() const { return local_tag_; }

    // Answers with `code`: Via, From, To, Call-ID and CSeq copied from the request, the local tag
    // added to To when it has none (every answer but 100), then `headers`, User-Agent and the
    // body. A second final answer, or any answer after the transaction ended, is ignored. Returns
    // the text sent (empty when nothing was sent).
    std::string respond(std::uint16_t code, const std::vector<SipHeader>& headers = {}, std::string body = {});

private:
    friend class Endpoint;
    friend struct EndpointImpl;
    std::weak_ptr<Endpoint> endpoint_;
    SipMessage request_;
    SipEndpoint source_;
    std::string local_tag_;
    bool own_connection_ = false;
    bool repeat_ = false;
    int transaction_id_ = 0;  // 0: none (ACK, repeat)
    bool final_sent_ = false;
};

// What becomes of a new INVITE before any state is kept for it.
struct Screening {
    bool accept = true;
    std::uint16_t answer = 0;  // refused: the one stateless answer to send; 0 sends nothing
};

using ClientResult = std::expected<SipMessage, StackError>;

class Endpoint {
public:
    struct Options {
        std::string user_agent = "Vortell/1.0";
        SipEndpoint target;   // every request goes here, whatever its Request-URI
        std::string label;    // the account's label, for log lines
    };

    // The endpoint over `transport` (already connected or bound), on `strand`. Starts reading.
    static std::shared_ptr<Endpoint> create(boost::asio::any_io_executor strand, std::shared_ptr<Transport> transport,
                                            Options options);
    virtual ~Endpoint() = default;

    virtual boost::asio::any_io_executor strand() const = 0;
    virtual const Options& options() const = 0;
    virtual SipTransport kind() const = 0;
    // The transport's local address.
    virtual SipEndpoint local() const = 0;
    // A Via value for a request of ours with a fresh branch.
    virtual std::string via() const = 0;

    // New incoming requests (server transactions), ACKs and repeats.
    virtual void on_request(std::function<void(std::shared_ptr<ServerTx>)> handler) = 0;
    // Asked about every new INVITE (not over the account's own connection) before it gets a
    // transaction, so a stranger's costs nothing: no 100 Trying, no retransmitted answer. Without
    // a screen every INVITE is accepted.
    virtual void on_screen(std::function<Screening(const ServerTx&)> screen) = 0;
    // The stream connection ended (TCP/TLS only); called once.
    virtual void on_closed(std::function<void(std::string reason)> handler) = 0;
    // A CANCEL matched a pending INVITE: the endpoint has answered both (200 and 487); the
    // handler learns the INVITE's Call-ID.
    virtual void on_cancelled(std::function<void(std::string call_id)> handler) = 0;

    // Sends `request` as a client transaction (Via with a branch, From, To, Call-ID and CSeq
    // present; User-Agent and Max-Forwards added) and completes with the final answer. An error
    // of kind timeout (the transaction timed out), transport (it could not be sent), stopped (the
    // endpoint was shut down first), cancelled or invalid. It goes to `to` when given (a
    // dialog's peer over UDP), else to the endpoint's target.
    virtual boost::asio::awaitable<ClientResult> request(SipMessage request,
                                                         std::optional<SipEndpoint> to = std::nullopt) = 0;

    // Sends a message outside any transaction (ACK to a 2xx, a 2xx retransmission).
    virtual void send_raw(const std::string& text, const SipEndpoint& to) = 0;
    // Answers `request` with `code` outside any transaction (nothing is kept or retransmitted).
    virtual void respond_stateless(const ServerTx& request, std::uint16_t code) = 0;

    // Server transactions alive (tests: a refused stranger leaves none behind).
    virtual std::size_t test_server_transactions() const = 0;

    // Closes the transport, ends every transaction (waiting requests complete with an error) and
    // stops the timers. Idempotent.
    virtual void shutdown() = 0;
    virtual bool is_shut_down() const = 0;
};

// The text of a message as written to the debug log: Authorization, Proxy-Authorization and
// their challenges' answers blanked, numbers in the From, To, Contact, Request-URI and
// identity headers masked, the body left out beyond its length.
std::string loggable(std::string_view text);

}  // namespace vortell::telephony::sip
