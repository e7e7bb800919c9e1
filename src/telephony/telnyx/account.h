// The Telnyx account as the owner handles it from Numbers & SIP: its status, the account's
// numbers, connecting (key checked, line provisioned, user agent restarted), importing one
// number, and disconnecting with a report of what was undone at Telnyx.
//
//   connect      lock; new key: checked with one balance request, then stored; provision; "data:
//                changed"; restart the user agent; wake availability; the status
//   import       the number stored on the line, then pointed (a failed pointing leaves it
//                stored with status "error")
//   disconnect   lock; the user agent stopped (at most 4 s); every number released and the
//                credential connection deleted at Telnyx; then the numbers, the account, its
//                password and the key removed here; "data:changed"; wake availability
//
// Without a usable key a disconnect cannot reach Telnyx: the numbers and the account still go
// from the application, the report says in a failed "carrier" step that Telnyx still sends those
// numbers here, and what was remembered about them (their earlier connection) is kept, so
// connecting and importing them again gives them back. A number whose release Telnyx refused
// keeps its remembered connection the same way.
//
// Threads: coroutines on the runtime. Connect and disconnect hold the telephony provisioning lock
// of the SIP state for their whole run; import, status and the list take no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/db.h"
#include "models/phone_number.h"
#include "platform/http/http.h"
#include "secrets/vault.h"
#include "telephony/sip/records.h"
#include "telephony/sip/state.h"
#include "telephony/telnyx/provision.h"

namespace vortell::telephony::telnyx {

struct TelnyxStatus {
    bool connected = false;                      // a key that is not blank is stored
    std::optional<std::string> key_masked;
    std::optional<std::string> account_id;
    bool ready = false;                          // the account records a credential connection
    std::optional<std::string> registrar;
    std::optional<std::string> connection_name;
    std::optional<std::string> error;            // of the balance request
    bool rejected = false;                       // that error was unauthorized or no_credit
    bool operator==(const TelnyxStatus&) const = default;
};
constexpr auto json_record(const TelnyxStatus*) {
    using S = TelnyxStatus;
    return json::record<S>("TelnyxStatus", json::req("connected", &S::connected),
                           json::opt("key_masked", &S::key_masked), json::opt("account_id", &S::account_id),
                           json::req("ready", &S::ready), json::opt("registrar", &S::registrar),
                           json::opt("connection_name", &S::connection_name), json::opt("error", &S::error),
                           json::req("rejected", &S::rejected));
}

struct TelnyxNumber {
    std::string id;
    std::string e164;
    std::optional<std::string> connection_name;  // null when absent or empty
    bool imported = false;                       // some stored number has this id as its sid
    bool operator==(const TelnyxNumber&) const = default;
};
constexpr auto json_record(const TelnyxNumber*) {
    using N = TelnyxNumber;
    return json::record<N>("TelnyxNumber", json::req("id", &N::id), json::req("e164", &N::e164),
                           json::opt("connection_name", &N::connection_name), json::req("imported", &N::imported));
}

// What the account's operations need of the application.
struct AccountEnv {
    db::DbPtr db;
    secrets::Secrets secrets;
    // The application's shared HTTP client, asked for when a request is about to be made.
    std::function<platform::http::Client()> http;
    // The user agents, their start failures and the provisioning lock.
    std::shared_ptr<sip::SipState> sip;
    // "data:changed" for the numbers, with a number's id or without one.
    std::function<void(std::optional<std::string> id)> numbers_changed;
    // Wakes the availability monitor.
    std::function<void()> wake;
    ProvisionOptions provision;
    // How long a disconnect waits for the user agent to stop.
    std::chrono::milliseconds stop_wait{4000};
};

// The status; never fails because of Telnyx (a refused key or an unreachable API is reported in
// `error` and `rejected`), only because of the database or the vault.
Task<TelnyxStatus> account_status(const AccountEnv& env);
// Every number of the account, marked when imported; missing_key without a stored key.
Task<std::vector<TelnyxNumber>> list_account_numbers(const AccountEnv& env);
// `api_key` absent or blank: the stored key, without a balance check.
Task<TelnyxStatus> connect(const AccountEnv& env, std::optional<std::string> api_key);
Task<models::PhoneNumber> import_number(const AccountEnv& env, std::string id);
Task<sip::ProvisionReport> disconnect(const AccountEnv& env);

}  // namespace vortell::telephony::telnyx
