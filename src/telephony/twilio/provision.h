// Twilio SIP provisioning: everything in the owner's Twilio account that lets Twilio numbers
// reach the application over SIP, with no public address on this side.
//
//   connect:  account check -> the application's Twilio SIP account (created once, then reused)
//             -> credential list -> SIP credential -> SIP domain with registration
//             -> registration mapping -> the call function (provision_function.cpp)
//             -> registrar settings -> the requested numbers pointed at the function
//
// Each resource is reused when its stored identifier still exists at Twilio, and each new
// identifier is stored the moment Twilio returns it, so a run that fails half-way leaves a state
// the next run finishes: nothing is rolled back and nothing is created twice. Every step becomes
// one line of a `ProvisionReport` in the UI language.
//
// The Serverless addresses are Twilio's own; like the REST base, only a test may point them at a
// fake Twilio on the loopback (`test_use_rest_base`), since every request carries the account's
// credentials.
//
// Threads: a provisioner belongs to one operation; each storage access is one database step,
// never held across a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "models/phone_number.h"
#include "secrets/vault.h"
#include "telephony/sip/records.h"
#include "telephony/twilio/rest.h"

namespace vortell::telephony::twilio {

// One line of the report.
struct ProvisionStep {
    std::string key;
    std::string label;
    bool ok = false;
    std::string detail;  // a short result, or the error's message
    bool operator==(const ProvisionStep&) const = default;
};
constexpr auto json_record(const ProvisionStep*) {
    using S = ProvisionStep;
    return json::record<S>("ProvisionStep", json::req("key", &S::key), json::req("label", &S::label),
                           json::req("ok", &S::ok), json::req("detail", &S::detail));
}

struct ProvisionReport {
    bool ok = true;  // every step ok
    std::vector<ProvisionStep> steps;

    void add_ok(std::string key, std::string label, std::string detail);
    void add_fail(std::string key, std::string label, const AppError& error);
    bool operator==(const ProvisionReport&) const = default;
};
constexpr auto json_record(const ProvisionReport*) {
    using R = ProvisionReport;
    return json::record<R>("ProvisionReport", json::req("ok", &R::ok), json::req("steps", &R::steps));
}

// What the owner asks "connect over SIP" for.
struct TwilioSipRequest {
    std::string edge;
    sip::SipTransport transport = sip::SipTransport::udp;
    std::vector<std::string> number_ids;
};
constexpr auto json_record(const TwilioSipRequest*) {
    using Q = TwilioSipRequest;
    return json::record<Q>("TwilioSipRequest", json::req("edge", &Q::edge), json::req("transport", &Q::transport),
                           json::req("number_ids", &Q::number_ids));
}

namespace provision {

inline constexpr std::string_view kSipUser = "vortell";
inline constexpr std::string_view kFriendlyName = "Vortell";
inline constexpr std::string_view kSipDomainSuffix = ".sip.twilio.com";
inline constexpr std::string_view kFunctionHostSuffix = ".twil.io";
inline constexpr std::string_view kFunctionPath = "/vortell";
inline constexpr std::string_view kDefaultEdge = "dublin";
inline constexpr std::string_view kServerlessBase = "https://serverless.twilio.com";
inline constexpr std::string_view kUploadBase = "https://serverless-upload.twilio.com";

// Six lower-case hexadecimal digits of a fresh version-4 UUID.
std::string short_rand();
// 24 characters: 21 drawn from an alphabet without look-alikes, then a fixed "Kq7".
std::string generate_password();
// "https://{domain}/vortell", with "?fb={number}" ("+" as "%2B") when a fallback is given.
std::string voice_url(std::string_view function_domain, const std::optional<std::string>& fallback);
// "{n} number(s) on SIP" or "{n} number(s) moved back to the tunnel", in the UI language.
std::string numbers_phrase(std::size_t count, bool on_sip);
// The string "sid" of a Twilio answer.
Result<std::string> sid_of(const json::Value& answer);
// SHA-256 of the text, 64 lower-case hexadecimal digits.
std::string code_hash(std::string_view text);
// The call function's source for a SIP domain.
std::string function_script(std::string_view domain_name);
// A function was deployed for a SIP domain, and its stored hash is not that of today's script.
bool function_outdated(const sip::TwilioSipResources& resources);
// Complete: domain, registration mapping, build and function domain are all stored.
bool ready(const sip::TwilioSipResources& resources);

// The labels the SIP commands reuse.
std::string l_credential();
std::string l_registration();

}  // namespace provision

struct ProvisionerOptions {
    std::chrono::milliseconds poll{2000};              // between two build-status polls
    std::chrono::milliseconds build_timeout{180'000};  // the longest wait for a build
};

class Provisioner {
public:
    using Options = ProvisionerOptions;

    // The stored Twilio account's provisioner; missing_key when no account is connected.
    static Result<Provisioner> create(db::DbPtr db, secrets::Secrets secrets, platform::http::Client http,
                                      Options options = {});
    Provisioner(TwilioApi api, std::string serverless_base, std::string upload_base, db::DbPtr db,
                secrets::Secrets secrets, Options options = {});

    const TwilioApi& api() const { return api_; }
    const std::string& serverless_base() const { return serverless_; }

    // Runs every step; never fails: a failure is the report's failed step. The account as the
    // run left it, or none when the run stopped at the account.
    boost::asio::awaitable<std::pair<ProvisionReport, std::optional<sip::StoredAccount>>> connect(
        TwilioSipRequest request);
    // Validates the edge, then creates or updates the application's Twilio SIP account.
    Result<sip::StoredAccount> account(const TwilioSipRequest& request);
    // Deploys the call function, or confirms the deployed one is current; the report's detail.
    Task<std::string> function(sip::StoredAccount& account);
    // Points one number at the function and routes it over SIP on the account.
    Task<void> point_number(models::PhoneNumber number, std::string function_domain, std::string account_id);
    // Points one number back at the application's webhooks (or its earlier configuration) and
    // routes it through the media stream.
    Task<void> release_number(models::PhoneNumber number, std::optional<std::string> public_base);
    // A GET of the address succeeds: true; not_found: false; any other error as it is.
    Task<bool> exists(std::string url, std::string label);

    // The account's resources, or an empty record.
    static sip::TwilioSipResources res(const sip::StoredAccount& account);
    // Stores the account with its resources changed by `change`; the stored row replaces it.
    template <class F>
    Result<void> save(sip::StoredAccount& account, F change) {
        auto r = res(account);
        change(r);
        return store_resources(account, std::move(r));
    }

private:
    Result<void> store_resources(sip::StoredAccount& account, sip::TwilioSipResources resources);
    Task<std::string> credential_list(sip::StoredAccount& account);
    Task<std::string> credential(sip::StoredAccount& account);
    Task<std::string> domain(sip::StoredAccount& account);
    Task<void> mapping(sip::StoredAccount& account);
    Result<void> registrar(sip::StoredAccount& account);
    Task<json::Value> wait_for_build(std::string status_url);

    TwilioApi api_;
    std::string serverless_;
    std::string upload_;
    db::DbPtr db_;
    secrets::Secrets secrets_;
    Options options_;
};

}  // namespace vortell::telephony::twilio

#include <functional>
#include <memory>

#include "telephony/sip/twilio_sip.h"

namespace vortell::telephony::twilio {

// The number operations of the SIP account commands (`number_set_route`) over the stored Twilio
// account; `public_base` gives the application's public address at the moment of a release.
sip::MakeTwilioProvisioner sip_provisioner(db::DbPtr db, secrets::Secrets secrets,
                                           std::function<platform::http::Client()> http,
                                           std::function<std::optional<std::string>()> public_base);

}  // namespace vortell::telephony::twilio
