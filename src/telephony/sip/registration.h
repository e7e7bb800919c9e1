// One account's registration with its registrar (RFC 3261 §10): REGISTER requests with one
// Call-ID and increasing CSeq, digest challenges (401, 407) answered from the credentials, and
// what a 2xx grants: the lifetime of our binding and the address the registrar saw us come from
// (the received and rport parameters of its Via).
//
// Threading: on the endpoint's strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "telephony/sip/digest.h"
#include "telephony/sip/endpoint.h"

namespace vortell::telephony::sip {

class Registration {
public:
    // `server_uri` is the Request-URI; the address of record is sip:{username}@{its host}.
    Registration(std::shared_ptr<Endpoint> endpoint, DigestCredentials credentials, std::string server_uri,
                 std::string contact);

    // Challenges answered in one exchange at most (a proxy's and a registrar's, each possibly
    // once more for a stale nonce).
    static constexpr int kMaxChallenges = 4;

    // One REGISTER exchange asking `expires` seconds (0 removes the binding), answering digest
    // challenges with one credential per realm. The result is the final answer (any status) or the stack's error. After a
    // 2xx, `granted_expiry` and `public_address` tell what it granted.
    boost::asio::awaitable<ClientResult> register_once(std::uint32_t expires);

    std::optional<std::uint32_t> granted_expiry() const { return granted_; }
    std::optional<HostPort> public_address() const { return public_; }
    const std::string& contact() const { return contact_; }
    // Our Contact as the registrar knows us after the last 2xx: host and port replaced by the
    // address it saw the REGISTER come from (behind NAT, the public one); our own Contact when it
    // reported none. Incoming calls are answered with it, so in-dialog requests come back through
    // the NAT binding the registration keeps open.
    std::string known_contact() const;

private:
    SipMessage make(std::uint32_t expires);

    std::shared_ptr<Endpoint> endpoint_;
    DigestCredentials credentials_;
    std::string server_uri_;
    std::string aor_;
    std::string contact_;
    std::string call_id_;
    std::string from_tag_;
    std::uint32_t cseq_ = 0;
    std::optional<std::uint32_t> granted_;
    std::optional<HostPort> public_;
};

// What a 2xx to REGISTER grants our `contact`: the expires parameter of our Contact entry, else
// of the only entry, else the Expires header.
std::optional<std::uint32_t> granted_expiry(const SipMessage& response, std::string_view contact);
// The "Min-Expires" of a 423 answer: an unsigned 32-bit decimal after trimming, one leading '+'
// allowed; none when absent or anything else.
std::optional<std::uint32_t> min_expires(const SipMessage& response);
// The address the registrar saw: the received (or sent-by) host and the rport of the top Via;
// none when the registrar added neither.
std::optional<HostPort> reported_address(const SipMessage& response);
// `contact` ("sip:user@host:port;params") with its host and port replaced by `at`.
std::string contact_at(std::string_view contact, const HostPort& at);

}  // namespace vortell::telephony::sip
