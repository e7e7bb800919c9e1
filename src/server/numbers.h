// The owner's numbers after they were imported: editing one (and carrying a changed fallback
// number to its carrier), giving one back to its carrier before deleting it, and the repair
// watcher that points numbers whose binding failed (status "error") at the application again
// once their carrier account answers.
//
//   number_update: save the edit (one database step; an "error" status survives it), then, only
//                  when the edit carries the fallback number, tell the carrier; a carrier failure
//                  leaves the edit saved and says which carrier was not updated.
//   remove_number: give the number back at the carrier first; only then delete it. A carrier
//                  failure leaves the number in place.
//   repair_numbers: Twilio's media-stream numbers through the webhook sync, its SIP numbers
//                  through the provisioner once Twilio SIP is complete, Telnyx's and Zadarma's
//                  through their ports. Returns how many were repaired; never fails.
//
// No lock is held while a carrier is asked; every database step is one `Db::with`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "db/db.h"
#include "models/events.h"
#include "models/phone_number.h"
#include "models/settings.h"
#include "server/carrier_numbers.h"
#include "telephony/public_address.h"
#include "telephony/sip/state.h"

namespace vortell::server::numbers {

struct NumbersEnv {
    db::DbPtr db;
    std::function<models::Settings()> settings;
    // "data:changed" for the numbers, with a number's id or without one.
    std::function<void(std::optional<std::string> id)> numbers_changed;
    // Twilio SIP provisioning.
    std::shared_ptr<telephony::sip::SipState> sip;
    // The carrier integrations (never null: the stand-in answers "not connected").
    std::function<std::shared_ptr<CarrierNumbers>(models::NumberProvider)> carrier;
    // The webhook sync of the Twilio numbers on the media stream.
    std::function<std::shared_ptr<telephony::NumberSync>()> number_sync;
};

// Settings key of the voice configuration a Twilio number had before the application took it.
std::string prev_voice_key(std::string_view sid);

boost::asio::awaitable<Result<models::PhoneNumber>> number_update(const NumbersEnv& env, std::string id,
                                                                   models::NumberPatch patch);
boost::asio::awaitable<Result<void>> remove_number(const NumbersEnv& env, std::string id);

// The carrier's numbers whose status is "error"; empty on a database error.
std::vector<models::PhoneNumber> broken(db::Db& db, models::NumberProvider provider);
// `carrier` is "twilio", "telnyx" or "zadarma"; anything else repairs nothing.
boost::asio::awaitable<std::uint64_t> repair_numbers(const NumbersEnv& env, std::string carrier);

}  // namespace vortell::server::numbers
