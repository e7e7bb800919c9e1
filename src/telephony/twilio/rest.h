// The application's one way of talking to Twilio's REST interfaces.
//
//   auto api = TwilioApi::require(db, secrets, http);      // the stored account, or missing_key
//   auto number = co_await api->get_number(sid);            // Result<RawNumber>
//   co_await api->complete_call(call_sid);                  // hang a live call up
//
// `TwilioApi` is a plain value built for each operation from the stored account: the REST base
// address, the account SID, the auth token and a handle of the application's shared HTTP client.
// Nothing is cached between operations, so a change of credentials counts from the next one.
//
// Every request goes through `send`: HTTP Basic authentication (account SID and auth token, the
// header marked sensitive so no redirect is ever followed with it), a 20 s limit on the whole
// exchange, no retry, and the error classes of errors.h. The generic requests (`get_value`,
// `post_form`, `post_multipart`, `del`) take any full URL, so the SIP and Serverless resources
// other areas manage go through the same authentication, limit and classification.
//
// The base address: Twilio's public REST origin. Only the test mode may replace it, for a fake
// Twilio on the loopback (`rest_base`); it is never read from the settings or from an imported
// file, because every request to it carries the account's credentials.
//
// Threads: a `TwilioApi` belongs to the operation that built it; requests are coroutines on the
// runtime. `stored` and `require` read the database (under its lock, never across a request) and
// the vault.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "platform/http/http.h"
#include "secrets/vault.h"
#include "telephony/twilio/errors.h"

namespace vortell::telephony::twilio {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// Twilio's public REST origin (scheme and host, no path).
inline constexpr std::string_view kDefaultRestBase = "https://api.twilio.com";
// Keyed settings and vault account of the connected account.
inline constexpr std::string_view kAccountSidKey = "twilio.account_sid";
// The account's display name at Twilio, as last seen.
inline constexpr std::string_view kFriendlyNameKey = "twilio.friendly_name";
// The whole exchange of one request, headers and body.
inline constexpr std::chrono::seconds kRequestLimit{20};
// The number list asks for pages of this many numbers and stops after `kMaxPages` pages.
inline constexpr int kPageSize = 1000;
inline constexpr int kMaxPages = 100;
// Largest answer read (a page of 1000 numbers is about 2 MB).
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// ---- records read from Twilio (keys not listed are ignored) -------------------------------------

struct NumberCapabilities {
    bool voice = false;
    bool sms = false;
    bool operator==(const NumberCapabilities&) const = default;
};
constexpr auto json_record(const NumberCapabilities*) {
    using C = NumberCapabilities;
    return json::record<C>("NumberCapabilities", json::def("voice", &C::voice), json::def("sms", &C::sms));
}

// An incoming phone number resource.
struct RawNumber {
    std::string sid;
    std::string phone_number;
    std::optional<std::string> friendly_name;
    std::optional<std::string> voice_url;
    std::optional<std::string> voice_method;
    std::optional<std::string> status_callback;
    std::optional<std::string> status_callback_method;
    std::optional<std::string> voice_application_sid;
    std::optional<std::string> trunk_sid;
    std::optional<NumberCapabilities> capabilities;
    bool operator==(const RawNumber&) const = default;
};
constexpr auto json_record(const RawNumber*) {
    using N = RawNumber;
    return json::record<N>("RawNumber", json::req("sid", &N::sid), json::req("phone_number", &N::phone_number),
                           json::opt("friendly_name", &N::friendly_name), json::opt("voice_url", &N::voice_url),
                           json::opt("voice_method", &N::voice_method),
                           json::opt("status_callback", &N::status_callback),
                           json::opt("status_callback_method", &N::status_callback_method),
                           json::opt("voice_application_sid", &N::voice_application_sid),
                           json::opt("trunk_sid", &N::trunk_sid), json::opt("capabilities", &N::capabilities));
}

// One page of the number list.
struct NumberPage {
    std::vector<RawNumber> incoming_phone_numbers;
    std::optional<std::string> next_page_uri;
};
constexpr auto json_record(const NumberPage*) {
    using P = NumberPage;
    return json::record<P>("NumberPage", json::def("incoming_phone_numbers", &P::incoming_phone_numbers),
                           json::opt("next_page_uri", &P::next_page_uri));
}

struct Account {
    std::optional<std::string> friendly_name;
    std::optional<std::string> status;
};
constexpr auto json_record(const Account*) {
    using A = Account;
    return json::record<A>("Account", json::opt("friendly_name", &A::friendly_name), json::opt("status", &A::status));
}

// The voice configuration of an incoming number: how Twilio reaches whoever answers it. Also the
// JSON value kept under "twilio.prev_voice.{number sid}" (six keys in this order; the last two
// read as empty when absent).
struct VoiceConfig {
    std::string voice_url;
    std::string voice_method;
    std::string status_callback;
    std::string status_callback_method;
    std::string voice_application_sid;
    std::string trunk_sid;

    // The number's own configuration: missing values empty, missing or empty methods "POST".
    static VoiceConfig of(const RawNumber& number);
    // Nothing bound: both methods "POST", everything else empty.
    static VoiceConfig empty();
    // Bound to this application: "{base}/twilio/voice" and "{base}/twilio/status", both POST, no
    // application or trunk (so binding also detaches the number from either).
    static VoiceConfig vortell(std::string_view public_base);

    bool operator==(const VoiceConfig&) const = default;
};
constexpr auto json_record(const VoiceConfig*) {
    using V = VoiceConfig;
    return json::record<V>("VoiceConfig", json::req("voice_url", &V::voice_url),
                           json::req("voice_method", &V::voice_method),
                           json::req("status_callback", &V::status_callback),
                           json::req("status_callback_method", &V::status_callback_method),
                           json::def("voice_application_sid", &V::voice_application_sid),
                           json::def("trunk_sid", &V::trunk_sid));
}

// Ordered form fields (name, value); duplicates are kept.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// ---- the client ---------------------------------------------------------------------------------

// The REST base address the stored account is reached at: Twilio's public origin, unless a test
// has pointed it at a fake Twilio on this machine.
std::string rest_base();
// Tests only: the REST base for every stored account from now on (none: Twilio's own). Only an
// http(s) address on the loopback (127.0.0.0/8, localhost, [::1]) is taken; false otherwise.
bool test_use_rest_base(std::optional<std::string> base);

class TwilioApi {
public:
    // Trailing "/" characters of `base` are removed.
    TwilioApi(platform::http::Client http, std::string base, std::string account_sid, std::string auth_token);

    // The stored account: none when "twilio.account_sid" or the auth token
    // ("provider:twilio_auth_token") is absent or empty; a database or vault error as it is.
    static Result<std::optional<TwilioApi>> stored(db::Db& db, const secrets::Secrets& secrets,
                                                   platform::http::Client http);
    // `stored`, with no account as the missing_key error (`not_connected`).
    static Result<TwilioApi> require(db::Db& db, const secrets::Secrets& secrets, platform::http::Client http);

    const std::string& base() const { return base_; }
    const std::string& account_sid() const { return account_sid_; }
    const platform::http::Client& http() const { return http_; }

    // "{base}/2010-04-01/Accounts/{account sid}{suffix}".
    std::string account_url(std::string_view suffix) const;

    // Adds authentication and the time limit and sends. A 2xx answer gives its status and whole
    // body; another status the `classify` error; a transport failure (reading the body included)
    // the `net_err` error.
    Task<std::pair<std::uint16_t, std::string>> send(platform::http::Request request, std::string label) const;

    // GET; the body as JSON (an empty or unreadable body is `unexpected_answer`).
    Task<json::Value> get_value(std::string url, std::string label) const;
    // POST of an ordinary form body in the order given; the body as JSON, JSON null for a blank one.
    Task<json::Value> post_form(std::string url, FormFields fields, std::string label) const;
    // POST of a multipart form; the body as JSON.
    Task<json::Value> post_multipart(std::string url, std::vector<platform::http::FormPart> parts,
                                     std::string label) const;
    // DELETE; a not_found answer counts as done (it is already gone).
    Task<void> del(std::string url, std::string label) const;

    // The account check: its friendly name (or none). A status other than "active" (an absent one
    // counts as active) is `suspended_error` with the detail "status: {status}".
    Task<std::optional<std::string>> fetch_account() const;
    // Every incoming number of the account in Twilio's order, page by page (at most `kMaxPages`);
    // any failing page fails the whole list.
    Task<std::vector<RawNumber>> list_numbers() const;
    Task<RawNumber> get_number(std::string number_sid) const;
    // Sets the six voice fields of a number; the updated number as Twilio returns it.
    Task<RawNumber> set_voice(std::string number_sid, VoiceConfig config) const;
    // Ends a live call (Status=completed).
    Task<void> complete_call(std::string call_sid) const;
    // Replaces the TwiML that drives a live call (transfers).
    Task<void> update_call_twiml(std::string call_sid, std::string twiml) const;

private:
    Task<json::Value> send_json(platform::http::Request request, std::string label, bool blank_is_null) const;

    platform::http::Client http_;
    std::string base_;
    std::string account_sid_;
    std::string auth_token_;
};

// The text of an ordinary form body (application/x-www-form-urlencoded), names and values
// percent-encoded, pairs in the order given.
std::string form_body(const FormFields& fields);

}  // namespace vortell::telephony::twilio
