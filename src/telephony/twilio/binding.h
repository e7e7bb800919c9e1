// Binding a Twilio number to the application and giving it back.
//
// A number is bound when its voice webhook and status callback point at this application's
// "/twilio/voice" and "/twilio/status" under the current public address (`VoiceConfig::vortell`).
// Before the application first re-points a number that a TwiML application or a SIP trunk was
// driving, it remembers that configuration under "twilio.prev_voice.{number sid}", so that
// removing the number from the application can hand it back as it was.
//
//   remember_binding -> set_voice(vortell(base))      binding (sync, repair, provisioning)
//   give_back                                          removal of the number
//
// The operations are coroutines: they take their values by copy; the database must outlive them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"
#include "models/phone_number.h"
#include "server/numbers.h"
#include "telephony/twilio/rest.h"

namespace vortell::telephony::twilio {

// "twilio.prev_voice.{number sid}" (the number's removal deletes it too).
using server::numbers::prev_voice_key;

// Remembers the number's configuration before it is re-pointed, when a TwiML application or a
// SIP trunk drives it now: the first record keeps its voice address, methods and status callback;
// later calls only refresh the application and trunk SIDs. Reads the number at Twilio first; any
// failure (Twilio, storage) is dropped: binding goes on in every case. The stored read and write
// happen in one database step, so two calls for one number cannot interleave.
boost::asio::awaitable<void> remember_binding(db::Db& db, TwilioApi api, std::string number_sid);

// Points the number back at its remembered configuration (none, or one that points at this
// application's own "/twilio/voice", gives the empty configuration). Twilio answering that the
// number is gone counts as done. The stored record is left for the number's removal to delete.
Task<void> give_back(db::Db& db, TwilioApi api, std::string number_sid);

// Binds one stored number to the application at `public_base`: remembers its previous binding,
// sets its voice configuration and stores the status that follows (error on failure, else active
// with an agent and unassigned without; a failure to store the status is ignored). The error is
// Twilio's.
Task<void> bind_number(db::Db& db, TwilioApi api, models::PhoneNumber number,
                       std::string public_base);

}  // namespace vortell::telephony::twilio
