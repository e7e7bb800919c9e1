// The Twilio REST side of the calls Twilio places to the application over SIP: the SIP user
// agents end the caller's Twilio call at hang-up, redirect it for a transfer, and send it to the
// owner's phone when no agent could take it (telephony/sip's `TwilioCalls`).
//
// A client is made from the stored account for each use, so a change of credentials counts from
// the next call; no account connected is the missing_key error.
#pragma once

#include <functional>

#include "db/db.h"
#include "platform/http/http.h"
#include "secrets/vault.h"
#include "telephony/sip/twilio_sip.h"

namespace vortell::telephony::twilio {

sip::ConnectTwilioCalls sip_call_legs(db::DbPtr db, secrets::Secrets secrets,
                                      std::function<platform::http::Client()> http);

}  // namespace vortell::telephony::twilio
