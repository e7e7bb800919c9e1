// The records around a SIP account: the stored row, what a user agent is started with, the
// registration status, and the views and arguments the front end exchanges with the SIP and
// Twilio SIP commands.
//
// Only `SipAccountInput` and `TwilioSipRequest` are ever read from JSON (with the `SipConfig`
// inside); the others are written: every key in declaration order, absent optionals as null.
// No record here holds a password in the clear: a view carries at most its masked form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "telephony/sip/config.h"

namespace vortell::telephony::sip {

// One row of `sip_accounts` in memory.
struct StoredAccount {
    std::string id;  // version-4 UUID text
    SipAccountKind kind = SipAccountKind::generic;
    std::string label;  // trimmed
    bool enabled = true;
    SipConfig config;
    std::int64_t created_at = 0;  // [ms since the Unix epoch]
    std::int64_t updated_at = 0;  // [ms since the Unix epoch]

    bool operator==(const StoredAccount&) const = default;
};

enum class SipRegState : std::uint8_t { disabled, registering, registered, error };
VORTELL_JSON_ENUM(SipRegState, "disabled", "registering", "registered", "error")

// The registration status of one account's user agent. The default value is the status of an
// account with no user agent and no recorded start failure.
struct SipRegStatus {
    SipRegState state = SipRegState::disabled;
    // The last failure; written in the UI language of the moment the status is read.
    std::optional<i18n::Phrase> error;
    std::optional<std::uint16_t> status_code;  // the SIP status that goes with the state (200 registered)
    std::optional<std::uint32_t> expires_s;    // lifetime the registrar granted
    std::optional<std::string> public_addr;    // as the registrar saw the user agent
    std::int64_t since = 0;                    // [ms since the Unix epoch] last change; 0 without a user agent
    std::uint32_t active_calls = 0;
    std::uint32_t other_devices = 0;  // other devices registered on the same SIP user

    bool operator==(const SipRegStatus&) const = default;
};
constexpr auto json_record(const SipRegStatus*) {
    using S = SipRegStatus;
    return json::record<S>("SipRegStatus", json::req("state", &S::state), json::opt("error", &S::error),
                           json::opt("status_code", &S::status_code), json::opt("expires_s", &S::expires_s),
                           json::opt("public_addr", &S::public_addr), json::req("since", &S::since),
                           json::req("active_calls", &S::active_calls),
                           json::req("other_devices", &S::other_devices));
}

// The payload of "sip:status".
struct SipStatusEvent {
    std::string account_id;
    SipRegStatus status;

    bool operator==(const SipStatusEvent&) const = default;
};
constexpr auto json_record(const SipStatusEvent*) {
    return json::record<SipStatusEvent>("SipStatusEvent", json::req("account_id", &SipStatusEvent::account_id),
                                        json::req("status", &SipStatusEvent::status));
}

// One account as the front end lists it (the front end calls it a SIP connection).
struct SipAccount {
    std::string id;
    SipAccountKind kind = SipAccountKind::generic;
    std::string label;
    bool enabled = true;
    SipConfig config;
    // The vault's masked form of the stored password; absent when none is stored or the vault
    // cannot tell.
    std::optional<std::string> password_masked;
    SipRegStatus status;
    std::uint32_t number_count = 0;  // stored numbers on this account
    std::int64_t created_at = 0;     // [ms since the Unix epoch]
    std::int64_t updated_at = 0;     // [ms since the Unix epoch]

    bool operator==(const SipAccount&) const = default;
};
constexpr auto json_record(const SipAccount*) {
    using A = SipAccount;
    return json::record<A>("SipAccount", json::req("id", &A::id), json::req("kind", &A::kind),
                           json::req("label", &A::label), json::req("enabled", &A::enabled),
                           json::req("config", &A::config), json::opt("password_masked", &A::password_masked),
                           json::req("status", &A::status), json::req("number_count", &A::number_count),
                           json::req("created_at", &A::created_at), json::req("updated_at", &A::updated_at));
}

// The account form: the argument of the save and test commands. "config": {} stands for the
// default configuration.
struct SipAccountInput {
    std::string label;
    bool enabled = true;
    SipConfig config;
    // As typed. Absent, null, blank or beginning with the mask "••••": the stored one stays.
    std::optional<std::string> password;

    bool operator==(const SipAccountInput&) const = default;
};
constexpr auto json_record(const SipAccountInput*) {
    using I = SipAccountInput;
    return json::record<I>("SipAccountInput", json::req("label", &I::label), json::req("enabled", &I::enabled),
                           json::req("config", &I::config), json::def("password", &I::password));
}

// One step of a Twilio SIP provisioning report.
struct ProvisionStep {
    std::string key;    // the step's fixed identifier
    std::string label;  // in the UI language
    bool ok = false;
    std::optional<std::string> detail;

    bool operator==(const ProvisionStep&) const = default;
};
constexpr auto json_record(const ProvisionStep*) {
    using P = ProvisionStep;
    return json::record<P>("ProvisionStep", json::req("key", &P::key), json::req("label", &P::label),
                           json::req("ok", &P::ok), json::opt("detail", &P::detail));
}

struct ProvisionReport {
    bool ok = false;  // every step ok
    std::vector<ProvisionStep> steps;  // in the order they ran

    bool operator==(const ProvisionReport&) const = default;
};
constexpr auto json_record(const ProvisionReport*) {
    return json::record<ProvisionReport>("ProvisionReport", json::req("ok", &ProvisionReport::ok),
                                         json::req("steps", &ProvisionReport::steps));
}

// The argument of the Twilio SIP connect command.
struct TwilioSipRequest {
    std::string edge;
    SipTransport transport = SipTransport::udp;
    std::vector<std::string> number_ids;  // stored numbers to point at the function

    bool operator==(const TwilioSipRequest&) const = default;
};
constexpr auto json_record(const TwilioSipRequest*) {
    using R = TwilioSipRequest;
    return json::record<R>("TwilioSipRequest", json::req("edge", &R::edge), json::req("transport", &R::transport),
                           json::req("number_ids", &R::number_ids));
}

// The status of the Twilio SIP connection.
struct TwilioSipStatus {
    std::optional<SipAccount> account;
    bool ready = false;
    std::optional<std::string> function_url;
    std::optional<ProvisionReport> last_report;
    bool function_outdated = false;

    bool operator==(const TwilioSipStatus&) const = default;
};
constexpr auto json_record(const TwilioSipStatus*) {
    using S = TwilioSipStatus;
    return json::record<S>("TwilioSipStatus", json::opt("account", &S::account), json::req("ready", &S::ready),
                           json::opt("function_url", &S::function_url), json::opt("last_report", &S::last_report),
                           json::req("function_outdated", &S::function_outdated));
}

// What a user agent or a test registration is started with.
struct AccountSpec {
    std::string id;  // "test" for an account not saved yet
    std::string label;
    SipConfig config;
    std::string password;  // possibly empty
    SipAccountKind kind = SipAccountKind::generic;

    // "sip:{server}", then ":{port}" when set, then ";transport=tcp" or ";transport=tls".
    std::string server_uri() const;
};

// The outcome of a test registration; the test never fails, every problem is a result.
struct SipTestResult {
    bool ok = false;  // the server accepted the registration
    std::optional<std::uint16_t> status_code;  // of the decisive REGISTER answer
    std::string message;                       // what happened, in the UI language
    std::optional<std::uint32_t> expires_s;    // granted lifetime (success only)
    std::optional<std::string> public_addr;    // "host:port" the server saw (success only)
    std::uint64_t elapsed_ms = 0;              // from the start to the moment the outcome was fixed

    bool operator==(const SipTestResult&) const = default;
};
constexpr auto json_record(const SipTestResult*) {
    using R = SipTestResult;
    return json::record<R>("SipTestResult", json::req("ok", &R::ok), json::opt("status_code", &R::status_code),
                           json::req("message", &R::message), json::opt("expires_s", &R::expires_s),
                           json::opt("public_addr", &R::public_addr), json::req("elapsed_ms", &R::elapsed_ms));
}

}  // namespace vortell::telephony::sip
