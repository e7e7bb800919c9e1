// Zadarma behind the telephony root's carrier port: what the number commands and the repair
// watcher ask of it (release before removal, with the login's forwarding following the numbers
// left; the forwarding after a fallback edit; pointing broken numbers again). Each operation
// builds a client from the stored key pair; without one it answers "not connected" and the
// caller goes on locally.
#pragma once

#include <functional>
#include <memory>

#include "db/db.h"
#include "platform/http/http.h"
#include "secrets/vault.h"
#include "server/carrier_numbers.h"

namespace vortell::telephony::zadarma {

struct NumbersPortEnv {
    db::DbPtr db;
    secrets::Secrets secrets;
    // The application's shared HTTP client, asked for when a request is about to be made.
    std::function<platform::http::Client()> http;
};

std::shared_ptr<server::CarrierNumbers> carrier_numbers(NumbersPortEnv env);

}  // namespace vortell::telephony::zadarma
