// The Twilio integration behind the telephony root's two number ports:
//
//   number_sync      the webhook sync: every stored Twilio number that takes its calls as a media
//                    stream is bound to the application under an address, and its stored status
//                    follows the outcome (the tunnel's new address, the manual URL, a connected
//                    account, and the repair watcher all run it)
//   carrier_numbers  what the number commands ask of Twilio: giving a number back before it is
//                    removed (its remembered voice configuration restored, or the empty one)
//
// Both read the stored account for each operation, so a connect or disconnect counts from the
// next one; without an account the sync reports every number as failed and removal goes on
// locally. Twilio SIP numbers are the provisioner's (its own port on the SIP state).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db.h"
#include "platform/http/http.h"
#include "secrets/vault.h"
#include "server/carrier_numbers.h"
#include "telephony/public_address.h"

namespace vortell::telephony::twilio {

struct NumbersPortEnv {
    db::DbPtr db;
    secrets::Secrets secrets;
    // The application's shared HTTP client, asked for when a request is about to be made.
    std::function<platform::http::Client()> http;
};

// Binds every Twilio media-stream number, in stored order, to `address`; one result per number.
// A number that fails does not stop the others; without a usable account every number fails
// with the reason and no status changes.
boost::asio::awaitable<std::vector<WebhookSyncResult>> sync_numbers(NumbersPortEnv env, std::string address);

std::shared_ptr<NumberSync> number_sync(NumbersPortEnv env);
std::shared_ptr<server::CarrierNumbers> carrier_numbers(NumbersPortEnv env);

}  // namespace vortell::telephony::twilio
