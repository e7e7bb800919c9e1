// The application's one way of talking to the Telnyx REST API (version 2).
//
//   auto api = TelnyxApi::stored(db, secrets, http);          // none: no account connected
//   auto number = co_await (*api)->get_number(id);             // Result<RawNumber>
//   co_await (*api)->set_failover(id, "+40700000001");         // on-failure forwarding
//
// `TelnyxApi` is a plain value built for each operation (from the vault with `stored`, or with
// `new_client` for a key the owner has just typed) and dropped after it: the API base, the key
// trimmed of white space and a handle of the application's shared HTTP client. Nothing is cached,
// so a changed key counts from the next operation.
//
// Every request goes through `send`: "Authorization: Bearer {key}" (marked sensitive: never
// logged, never sent on through a redirect), "Accept: application/json", a JSON body with its
// content type, 20 s for the whole exchange, no retry. Every failure is one `AppError` whose
// message, in the UI language current when it is made, names the request (its label) and why:
//
//   401, or Telnyx code 10009 20001 20002 20003 20006   unauthorized (the status only)
//   402, or Telnyx code 20100 20012                     no_credit
//   429, or Telnyx code 10011                           rate_limited
//   404                                                 not_found
//   500..599                                            provider_unavailable
//   any other status                                    provider
//   a 2xx body or member that does not read             provider ("unexpected Telnyx response")
//   the time limit / any other transport failure        timeout / network
//
// (Telnyx codes count only when they have exactly five characters.)
//
// The base address carries the account's key with every request, so it is Telnyx's own host;
// only the test mode replaces it, for a fake Telnyx on this machine (the override "telnyx" of
// core/test_bases.h). It is never read from the settings or from an imported file.
//
// Ids placed in a path are percent-encoded, so an id can never change which resource a request
// reaches.
//
// Threads: a `TelnyxApi` is immutable; its requests are coroutines on the runtime and may run
// at once. `stored` reads the vault (never across a request).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/i18n.h"
#include "core/json.h"
#include "platform/http/http.h"
#include "secrets/vault.h"

namespace vortell::telephony::telnyx {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// Telnyx's public API base (HTTPS, version 2).
inline constexpr std::string_view kDefaultApiBase = "https://api.telnyx.com/v2";
// The whole exchange of one request, headers and body.
inline constexpr std::chrono::seconds kRequestLimit{20};
// The number list asks for pages of this many numbers and never beyond page `kMaxPages`.
inline constexpr int kPageSize = 250;
inline constexpr int kMaxPages = 200;
// Largest answer read (a page of 250 numbers is well under 1 MB).
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The request labels: what a request is about, the first placeholder of its error messages.
inline constexpr i18n::Text kLabelBalance{"Soldul contului", "Account balance", "Saldo dell'account",
                                          "Saldo de la cuenta"};
inline constexpr i18n::Text kLabelNumberList{"Lista de numere", "Number list", "Elenco dei numeri",
                                             "Lista de números"};
inline constexpr i18n::Text kLabelNumber{"Numărul", "The number", "Il numero", "El número"};
inline constexpr i18n::Text kLabelConnection{"Conexiunea SIP Telnyx", "Telnyx SIP connection",
                                             "Connessione SIP Telnyx", "Conexión SIP de Telnyx"};
inline constexpr i18n::Text kLabelSms{"SMS-ul", "The SMS", "L'SMS", "El SMS"};

// ---- records read from Telnyx ---------------------------------------------------------------------

// One phone number of the account. Members not listed are ignored; a member given twice fails
// the read (the reply is read strictly).
struct RawNumber {
    std::string id;
    std::string phone_number;  // E.164
    std::optional<std::string> status;
    std::optional<std::string> connection_id;
    std::optional<std::string> connection_name;
    std::optional<std::string> messaging_profile_id;
    // Absent and null both read as no tags.
    std::optional<std::vector<std::string>> tags;

    // Whether the number can send SMS: a messaging profile that is not blank and not
    // "unavailable" (any case), and no status or exactly "active".
    bool can_sms() const;
    bool operator==(const RawNumber&) const = default;
};
constexpr auto json_record(const RawNumber*) {
    using N = RawNumber;
    return json::record<N>("RawNumber", json::req("id", &N::id), json::req("phone_number", &N::phone_number),
                           json::def("status", &N::status), json::def("connection_id", &N::connection_id),
                           json::def("connection_name", &N::connection_name),
                           json::def("messaging_profile_id", &N::messaging_profile_id), json::def("tags", &N::tags));
}

struct TelnyxBalance {
    double balance = 0;
    double available_credit = 0;
    std::string currency;
};

// ---- errors -----------------------------------------------------------------------------------

// The first error of a Telnyx error body ({"errors": [{code, title, detail}]}): its code as
// text (a number in its JSON form, a string untrimmed) and its message (title and detail, the
// detail alone when it begins with the title). None when both are empty or there is no such
// element.
struct TelnyxError {
    std::string code;
    std::string message;
};
std::optional<TelnyxError> telnyx_error(std::string_view body);

// A refused request (status outside 200..299) as the table above says.
AppError classify(std::uint16_t status, std::string_view body, std::string_view label);
// A failure below HTTP.
AppError net_err(const platform::http::Error& error);
// provider "{label}: unexpected Telnyx response: {detail}".
AppError unexpected(std::string_view label, std::string_view detail);
// missing_key "The Telnyx account isn't connected. Connect it in Numbers & SIP."
AppError not_connected();

// ---- the client -------------------------------------------------------------------------------

// Telnyx's base, or the test mode's fake one.
std::string api_base();

class TelnyxApi {
public:
    // Every trailing "/" of `base` removed, the key trimmed of white space.
    static TelnyxApi new_client(platform::http::Client http, std::string_view base, std::string_view key);
    // The stored key ("provider:telnyx_api_key"): none when absent or blank; a vault error as it is.
    static Result<std::optional<TelnyxApi>> stored(const secrets::Secrets& secrets, platform::http::Client http);

    const std::string& base() const { return base_; }
    const platform::http::Client& http() const { return http_; }
    // The base followed directly by `path` (which begins with "/").
    std::string url(std::string_view path) const { return base_ + std::string(path); }

    // Adds the headers and the time limit and sends. A 2xx answer gives its body as JSON (a blank
    // body is JSON null); everything else is an error as described above.
    Task<json::Value> send(platform::http::Request request, std::string label) const;
    // `send` of a request with a method, a path and an optional JSON body.
    Task<json::Value> request(platform::http::Method method, std::string path, std::optional<json::Value> body,
                              std::string label) const;

    Task<TelnyxBalance> balance() const;
    // Every number of the account in Telnyx's order, page by page; any failing page fails it all.
    Task<std::vector<RawNumber>> list_numbers() const;
    Task<RawNumber> get_number(std::string id) const;
    // Attaches the number to a connection, or detaches it from every connection.
    Task<void> set_number_connection(std::string id, std::optional<std::string> connection_id) const;
    Task<void> set_hd_voice(std::string id, bool enabled) const;
    // On-failure forwarding to `target`, or switched off without one.
    Task<void> set_failover(std::string id, std::optional<std::string> target) const;
    // PATCH of a credential connection; the reply's "data" (null when absent).
    Task<json::Value> update_connection(std::string id, json::Value body) const;
    // One SMS from an account number.
    Task<void> send_sms(std::string from, std::string to, std::string text) const;

private:
    TelnyxApi(platform::http::Client http, std::string base, std::string key);

    platform::http::Client http_;
    std::string base_;
    std::string key_;
};

// The path segment of an id: percent-encoded.
std::string segment(std::string_view id);

// The account number an SMS is sent from: the first SMS-capable number whose id is one of
// `preferred` (exact comparison), else the first SMS-capable one; invalid_input when none can
// send SMS. A listing error as it is.
Task<std::string> sms_sender(const TelnyxApi& api, std::vector<std::string> preferred);

}  // namespace vortell::telephony::telnyx
