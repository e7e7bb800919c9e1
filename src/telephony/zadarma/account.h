// The Zadarma account as the owner handles it from Numbers & SIP: its status, the account's
// direct numbers, connecting (keys, login, line, user agent restarted), importing one number, and
// disconnecting with a report of what was undone at Zadarma.
//
//   connect      lock; `connect` of connection.h; "data:changed" (also on failure); restart the
//                user agent; wake availability; the status
//   import       the number stored on the line with the shared fallback number, then pointed (a
//                failed pointing leaves it stored with status "error")
//   disconnect   lock; the user agent stopped (at most 4 s); every number given its earlier SIP
//                id and the saved forwarding put back at Zadarma; then the numbers, the account,
//                its password and the keys removed here; "data:changed"; wake availability
//
// Without a usable key pair a disconnect cannot reach Zadarma: the numbers and the account still
// go from the application, the report says in a failed "carrier" step that Zadarma still sends
// those numbers here, and what was remembered (their earlier SIP ids, the login's earlier
// forwarding) is kept so that connecting again can put it back. A number whose release Zadarma
// refused, or a forwarding it did not take back, is kept the same way.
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
#include "telephony/zadarma/connection.h"

namespace vortell::telephony::zadarma {

struct ZadarmaStatus {
    bool connected = false;  // keys stored, or the stored account has a login
    std::optional<std::string> key_masked;
    bool api_ok = false;     // the balance request worked, or failed for a reason other than the keys
    std::optional<std::string> account_id;
    std::optional<std::string> sip_login;
    std::optional<std::string> extension;
    bool ready = false;      // a login, and a password for it in the vault
    std::optional<std::string> registrar;
    std::optional<std::string> error;
    bool rejected = false;   // the balance request failed with unauthorized or no_credit
    bool operator==(const ZadarmaStatus&) const = default;
};
constexpr auto json_record(const ZadarmaStatus*) {
    using S = ZadarmaStatus;
    return json::record<S>("ZadarmaStatus", json::req("connected", &S::connected),
                           json::opt("key_masked", &S::key_masked), json::req("api_ok", &S::api_ok),
                           json::opt("account_id", &S::account_id), json::opt("sip_login", &S::sip_login),
                           json::opt("extension", &S::extension), json::req("ready", &S::ready),
                           json::opt("registrar", &S::registrar), json::opt("error", &S::error),
                           json::req("rejected", &S::rejected));
}

struct ZadarmaNumber {
    std::string id;                // as Zadarma lists it; the import command's argument
    std::string e164;
    std::optional<std::string> sip;  // what it rings now: the SIP name, else the SIP id
    bool imported = false;         // stored from Zadarma, or the same E.164 number stored at all
    bool operator==(const ZadarmaNumber&) const = default;
};
constexpr auto json_record(const ZadarmaNumber*) {
    using N = ZadarmaNumber;
    return json::record<N>("ZadarmaNumber", json::req("id", &N::id), json::req("e164", &N::e164),
                           json::opt("sip", &N::sip), json::req("imported", &N::imported));
}

// What the account's operations need of the application.
struct AccountEnv {
    db::DbPtr db;
    secrets::Secrets secrets;
    std::function<platform::http::Client()> http;
    std::shared_ptr<sip::SipState> sip;
    std::function<void(std::optional<std::string> id)> numbers_changed;
    std::function<void()> wake;
    std::chrono::milliseconds stop_wait{4000};
};

// Never fails because of Zadarma (see `error`, `api_ok`, `rejected`), only because of the
// database or the vault.
Task<ZadarmaStatus> account_status(const AccountEnv& env);
// missing_key without a stored key pair.
Task<std::vector<ZadarmaNumber>> list_account_numbers(const AccountEnv& env);
Task<ZadarmaStatus> connect(const AccountEnv& env, ConnectInput input);
Task<models::PhoneNumber> import_number(const AccountEnv& env, std::string id);
Task<sip::ProvisionReport> disconnect(const AccountEnv& env);

}  // namespace vortell::telephony::zadarma
