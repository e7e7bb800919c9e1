// What the SIP account commands need of Twilio SIP: the edges and registrars of the Twilio-managed
// account, whether its provisioning is complete, and the provisioner that moves a single Twilio
// number between the deployed call function (SIP) and the media stream. And what the calls that
// Twilio places over SIP need of Twilio's REST interface (`TwilioCalls`): the caller's own
// Twilio call is ended at hang-up, redirected for a transfer, or sent to the owner's phone.
//
// The Twilio SIP integration fills in the provisioner; until then `pending_twilio_provisioner`
// refuses with a "not available in this version" error in the UI language.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "models/phone_number.h"
#include "telephony/sip/records.h"

namespace vortell::telephony::sip {

// The Twilio edge locations an account may register through.
inline constexpr std::array<std::string_view, 8> kTwilioEdges{
    "ashburn", "dublin", "frankfurt", "sao-paulo", "singapore", "sydney", "tokyo", "umatilla"};
bool is_twilio_edge(std::string_view edge);

struct TwilioRegistrar {
    std::string server;
    std::optional<std::string> outbound_proxy;  // only over TLS

    bool operator==(const TwilioRegistrar&) const = default;
};

// The registrar of a Twilio SIP domain on an edge. The domain's label is the text before the
// last ".sip.twilio.com" of its name (empty without one). Over TLS: the domain's own name, with
// the edge's signalling host on port 5061 as outbound proxy; over UDP and TCP: the domain's name
// on that edge ("{label}.sip.{edge}.twilio.com"), no proxy.
TwilioRegistrar twilio_registrar(std::string_view domain_name, std::string_view edge, SipTransport transport);

// The host name of the deployed call function when the account's provisioning is complete (its
// `twilio` resources hold the domain, the registration mapping, the build and the function's
// domain); none otherwise.
std::optional<std::string> twilio_ready(const StoredAccount& account);

// The number operations of Twilio SIP provisioning, bound to the stored Twilio credentials.
class TwilioProvisioner {
public:
    virtual ~TwilioProvisioner() = default;
    // Points the number at the deployed function (its fallback number in the address), keeps its
    // previous binding, routes it over SIP on the account and repairs an "error" status.
    virtual boost::asio::awaitable<Result<void>> point_number(models::PhoneNumber number, std::string function_domain,
                                                              std::string account_id) = 0;
    // Points the number back at the application's webhooks (or its previous binding without a
    // public address) and routes it through the media stream.
    virtual boost::asio::awaitable<Result<void>> release_number(models::PhoneNumber number) = 0;
};

// Makes a provisioner from the stored Twilio credentials; fails (missing_key) when no Twilio
// account is connected.
using MakeTwilioProvisioner = std::function<Result<std::shared_ptr<TwilioProvisioner>>()>;

// The stand-in until Twilio SIP provisioning is built: always coming_soon.
MakeTwilioProvisioner pending_twilio_provisioner();

// The caller's Twilio call (its call SID came in the INVITE) through the stored Twilio account.
// Errors are the Twilio client's `AppError`s in the UI language (network, timeout, refusals
// naming "The call").
class TwilioCalls {
public:
    virtual ~TwilioCalls() = default;
    // Ends the call (Status=completed).
    virtual boost::asio::awaitable<Result<void>> complete_call(std::string call_sid) = 0;
    // Replaces what drives the call with a dial of `number` (exactly as given, escaped for TwiML).
    virtual boost::asio::awaitable<Result<void>> dial(std::string call_sid, std::string number) = 0;
};

// The client of the connected Twilio account: missing_key ("The Twilio account isn't
// connected...") when none is, or the error reading it.
using ConnectTwilioCalls = std::function<Result<std::shared_ptr<TwilioCalls>>()>;
// The missing_key error of no connected Twilio account, in the UI language.
AppError twilio_not_connected();

}  // namespace vortell::telephony::sip
