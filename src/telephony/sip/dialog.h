// The server side of one INVITE dialog (RFC 3261 §12): created from a new INVITE, confirmed by
// the caller's ACK, ended by a BYE either way, a CANCEL, or a failed answer.
//
// Answers to the INVITE carry the dialog's local tag and the user agent's Contact. Every 2xx to an
// INVITE of the dialog (the first one and each re-INVITE's) waits for its ACK (§13.3.1.4): over
// UDP it is sent again (T1 doubling up to T2), on every transport a copy of that INVITE gets it
// again, and without an ACK after 64 × T1 the call is over: a BYE goes out and the dialog ends
// with `timeout`.
//
// Requests we send inside the dialog (BYE, REFER) carry its tags, the next local CSeq and the
// route set, and go to where the INVITE came from (the carrier's proxy) over UDP, over the
// connection otherwise. A 401 or 407 to one of them is answered once with the account's
// credentials (§22.2), as REGISTER's are.
//
// Threading: on the account's signalling strand only, like the endpoint; `state()` and `id()`
// may be read from anywhere. Timers hold the dialog weakly: one that rings after the dialog has
// gone does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "telephony/sip/digest.h"
#include "telephony/sip/endpoint.h"

namespace vortell::telephony::sip {

enum class DialogState : std::uint8_t { early, confirmed, terminated };

// Why a dialog ended.
enum class EndCause : std::uint8_t {
    caller_bye,     // the caller's BYE
    caller_cancel,  // the caller's CANCEL before the answer
    timeout,        // no ACK for our 2xx
    our_bye,        // our BYE
    refused,        // we answered the INVITE with a failure
    lost,           // the stack went away (connection lost, user agent stopped)
};

// Whether the cause counts as the caller hanging up.
constexpr bool caller_hung_up(EndCause cause) {
    return cause == EndCause::caller_bye || cause == EndCause::caller_cancel || cause == EndCause::timeout;
}

class Dialog : public std::enable_shared_from_this<Dialog> {
public:
    // How long a 2xx waits for its ACK: 64 × T1 (§13.3.1.4).
    static constexpr std::chrono::milliseconds kAckWait{32000};

    struct Options {
        std::string contact;  // the user agent's Contact URI
        // Answers a challenge to our BYE or REFER; none leaves a 401/407 as the answer.
        std::optional<DigestCredentials> credentials;
        std::chrono::milliseconds ack_wait = kAckWait;  // shortened by tests
    };

    // The dialog of `invite` (a new INVITE without a To tag); its local tag is the transaction's.
    Dialog(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<ServerTx> invite, Options options);

    // "{Call-ID};{local tag};{remote tag}"
    const std::string& id() const { return id_; }
    const std::string& call_id() const { return call_id_; }
    const std::string& local_tag() const { return local_tag_; }
    const std::string& remote_tag() const { return remote_tag_; }
    DialogState state() const { return state_.load(); }
    const std::shared_ptr<ServerTx>& invite() const { return invite_; }
    const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }

    // Answers the INVITE. A failure (>= 300) ends the dialog with `refused`; a 2xx waits for the
    // ACK. Returns false when the answer could not be sent (already answered, stack gone).
    bool answer(std::uint16_t code, const std::vector<SipHeader>& headers = {}, std::string body = {});
    // Answers a re-INVITE of the dialog (`tx`); a 2xx carries the Contact and waits for its ACK
    // like the first one.
    void answer_reinvite(const std::shared_ptr<ServerTx>& tx, std::uint16_t code,
                         const std::vector<SipHeader>& headers = {}, std::string body = {});

    // The caller's ACK (to the 2xx of the INVITE with CSeq `cseq`) arrived.
    void on_ack(std::uint32_t cseq);
    // A copy of an INVITE of this dialog that was already answered 2xx: the same answer again.
    void on_repeat(const ServerTx& copy);
    // Marks the dialog ended and calls the end handler; returns false when it already was.
    bool terminate(EndCause cause);
    // Called once, on the strand, when the dialog ends (whatever ended it).
    void on_end(std::function<void(EndCause)> handler) { on_end_ = std::move(handler); }
    std::optional<EndCause> end_cause() const;

    // A request inside the dialog: Via, Max-Forwards, From (local tag), To (remote tag), Call-ID,
    // the next CSeq, Contact and the route set.
    SipMessage make_request(std::string_view method) const;
    // Sends it as a client transaction to the dialog's peer, answering one digest challenge. An
    // ended dialog refuses with `dialog_ended` (a BYE of ours marks it ended once the answer came
    // or failed).
    boost::asio::awaitable<ClientResult> send(SipMessage request);

    // Whether an incoming request's CSeq is newer than the last one of the caller (a stale one
    // gets 500 from the dispatch); remembers it.
    bool accept_cseq(std::uint32_t cseq);

private:
    // The 2xx of the INVITE with `cseq`, to be acknowledged.
    struct Unacked {
        std::uint32_t cseq = 0;
        std::string text;
        bool acked = false;
    };
    std::uint32_t remote_cseq_of_invite() const;
    void await_ack(std::uint32_t cseq, std::string text);
    void arm(std::chrono::milliseconds interval, std::chrono::steady_clock::time_point give_up);
    void ack_timed_out();

    std::shared_ptr<Endpoint> endpoint_;
    std::shared_ptr<ServerTx> invite_;
    Options options_;
    std::string id_;
    std::string call_id_;
    std::string local_tag_;
    std::string remote_tag_;
    std::string local_uri_;   // the INVITE's To (without tag)
    std::string remote_uri_;  // the INVITE's From with its tag
    std::string remote_target_;
    std::vector<std::string> route_set_;
    SipEndpoint peer_;
    mutable std::uint32_t local_cseq_;
    std::uint32_t remote_cseq_ = 0;
    std::atomic<DialogState> state_{DialogState::early};
    std::optional<EndCause> cause_;
    std::optional<Unacked> unacked_;  // the last 2xx to an INVITE of the dialog
    std::shared_ptr<boost::asio::steady_timer> ack_timer_;
    std::function<void(EndCause)> on_end_;
};

// Builds a request of `method` in the dialog (with `headers` and `body`) and sends it, on the
// dialog's signalling strand; awaitable from any executor.
boost::asio::awaitable<ClientResult> send_in_dialog(std::shared_ptr<Dialog> dialog, std::string method,
                                                    std::vector<SipHeader> headers = {}, std::string body = {});

}  // namespace vortell::telephony::sip
