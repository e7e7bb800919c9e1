// What the number commands and the repair watcher need of a carrier integration (Twilio's REST
// client, Telnyx, Zadarma), each behind one small port so the integrations plug in as they land.
// Twilio SIP provisioning and the webhook sync have ports of their own (SipState's provisioner,
// the telephony root's number sync).
//
// Every operation says whether the carrier's account is connected at all: without a stored
// account nothing is asked of the carrier and the caller goes on locally.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "models/phone_number.h"

namespace vortell::server {

enum class CarrierOutcome { done, not_connected };

class CarrierNumbers {
public:
    virtual ~CarrierNumbers() = default;

    // Gives the number back before it is deleted here: Twilio restores the voice configuration
    // remembered when the application took the number (or the empty one; a number Twilio no
    // longer has counts as given back); Telnyx and Zadarma release it from the application's
    // connection or login. The carrier's own error otherwise, unchanged.
    virtual boost::asio::awaitable<Result<CarrierOutcome>> release_number(models::PhoneNumber number) = 0;

    // Brings the carrier's side in line with the number's stored fallback number (Telnyx's
    // forwarding on failure, Zadarma's redirection of the login). Twilio numbers on the media
    // stream have no carrier side for it.
    virtual boost::asio::awaitable<Result<CarrierOutcome>> sync_fallback(models::PhoneNumber number) = 0;

    // Points the carrier's broken numbers (status error) at the application again, correcting
    // each one's status once its binding succeeded; how many were repaired. Never fails: each
    // failure is logged with the masked number.
    virtual boost::asio::awaitable<std::uint64_t> repair(std::vector<models::PhoneNumber> broken) = 0;
};

// The stand-in until a carrier's integration lands: no account is connected, nothing is repaired.
std::shared_ptr<CarrierNumbers> carrier_not_connected();

}  // namespace vortell::server
