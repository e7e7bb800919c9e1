// The application's one way of talking to the Zadarma API (version 1): signed requests.
//
//   auto api = ZadarmaApi::stored(db, secrets, http);     // none: no key pair stored
//   auto numbers = co_await (*api)->numbers();             // Result<std::vector<RawNumber>>
//   co_await (*api)->set_number_sip("40312345678", "123456");
//
// One signed request (`call`):
//   1. the caller's parameters, then ("format", "json");
//   2. P = the pairs sorted by name (byte order, stable), each name and value PHP-url-encoded,
//      "name=value" joined by "&";
//   3. signature = Base64( hex( HMAC-SHA1( secret, path + P + hex(MD5(P)) ) ) ): Base64 of the 40
//      hexadecimal characters, not of the raw digest, so always 56 characters ending "==";
//   4. "Authorization: {key}:{signature}", "Accept: application/json", 20 s for the exchange;
//   5. GET sends "{base}{path}?{P}"; PUT and POST send P as a form body to "{base}{path}";
//   6. success is a 2xx whose JSON has "status": "success"; anything else is an `AppError`:
//
//      status 401, or the message says not authorized / unauthorized / wrong key / signature
//                                                           unauthorized (the detail only)
//      429, or "rate limit"                                 rate_limited
//      402, or balance / insufficient / not enough money / funds
//                                                           no_credit
//      404, or "not found"                                  not_found
//      500..599                                             provider_unavailable
//      anything else                                        provider
//      (only the reply's "message" is searched, lower-cased; the detail is that message, else
//      "HTTP {status}")
//
// The secret never leaves this process: it only keys the HMAC. The base address is Zadarma's own
// host; only the test mode replaces it, for a fake Zadarma on this machine (the override
// "zadarma" of core/test_bases.h), never a setting or an imported file.
//
// Threads: a `ZadarmaApi` is immutable; its requests are coroutines on the runtime and may run at
// once.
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
#include "core/i18n.h"
#include "core/json.h"
#include "platform/http/http.h"
#include "secrets/vault.h"

namespace vortell::telephony::zadarma {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

inline constexpr std::string_view kDefaultApiBase = "https://api.zadarma.com";
inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

enum class Method { get, put, post };

// Ordered (name, value) pairs; the order matters only between equal names.
using Params = std::vector<std::pair<std::string, std::string>>;

// The request labels: what a request is about, the first placeholder of its error messages.
inline constexpr i18n::Text kLabelBalance{"Soldul contului", "Account balance", "Saldo dell'account",
                                          "Saldo de la cuenta"};
inline constexpr i18n::Text kLabelNumberList{"Lista de numere", "Number list", "Elenco dei numeri",
                                             "Lista de números"};
inline constexpr i18n::Text kLabelNumber{"Numărul", "The number", "Il numero", "El número"};
inline constexpr i18n::Text kLabelSip{"Login-ul SIP Zadarma", "The Zadarma SIP login", "Il login SIP Zadarma",
                                      "El login SIP de Zadarma"};
inline constexpr i18n::Text kLabelPbxExtension{"Extensia de centrală Zadarma", "The Zadarma PBX extension",
                                               "L'interno del centralino Zadarma",
                                               "La extensión de la centralita de Zadarma"};
inline constexpr i18n::Text kLabelPbx{"Centrala Zadarma", "The Zadarma PBX", "Il centralino Zadarma",
                                      "La centralita de Zadarma"};
inline constexpr i18n::Text kLabelSms{"SMS-ul", "The SMS", "L'SMS", "El SMS"};

// ---- records ------------------------------------------------------------------------------------

// One SIP login of the account ("sips" of /v1/sip/).
struct RawSip {
    std::string id;
    std::string display_name;
    bool operator==(const RawSip&) const = default;
};

// One direct number of the account ("info" of /v1/direct_numbers/).
struct RawNumber {
    std::string number;  // as Zadarma writes it; the id the application keeps
    std::string status;
    std::optional<std::string> sip;       // the SIP login or id it rings now
    std::optional<std::string> sip_name;
    std::optional<std::string> name;      // "number_name", else "description"

    // The digits of `number`, a leading "00" dropped when more digits follow, with "+" in front.
    std::string e164() const;
    bool operator==(const RawNumber&) const = default;
};

// A SIP login's redirection as it was before the application changed it.
struct Redirection {
    std::string status;
    std::string condition;
    std::string destination;
    std::string destination_value;
    bool operator==(const Redirection&) const = default;
};
constexpr auto json_record(const Redirection*) {
    using R = Redirection;
    return json::record<R>("Redirection", json::req("status", &R::status), json::req("condition", &R::condition),
                           json::req("destination", &R::destination),
                           json::req("destination_value", &R::destination_value));
}

// A PBX extension's redirection, saved the same way; `kind` is what the API calls "type".
struct PbxRedirection {
    std::string status;
    std::string kind;
    std::string destination;
    std::string condition;
    bool operator==(const PbxRedirection&) const = default;
};
constexpr auto json_record(const PbxRedirection*) {
    using R = PbxRedirection;
    return json::record<R>("PbxRedirection", json::req("status", &R::status), json::req("kind", &R::kind),
                           json::req("destination", &R::destination), json::req("condition", &R::condition));
}

struct ZadarmaBalance {
    double amount = 0;
    std::string currency;
};

// ---- the signature and the pieces of a reply ----------------------------------------------------

// PHP's urlencode: letters, digits, "-", "." and "_" kept, a blank as "+", every other byte as
// "%XX" (upper-case hexadecimal), "~" included.
std::string php_urlencode(std::string_view text);
// The sorted, encoded parameter text P (no leading "?", no trailing "&").
std::string params_string(Params params);
// The signature of a request (56 characters).
std::string sign(std::string_view path, std::string_view params_text, std::string_view secret);
// The text of a JSON value: a number in its decimal JSON form, a string trimmed (nothing when
// that is empty); anything else nothing.
std::optional<std::string> text(const json::Value& value);
// `text` of a member of an object (nothing when absent or not an object).
std::optional<std::string> text_of(const json::Value& object, std::string_view key);
// Every character but the ASCII digits removed.
std::string digits(std::string_view text);

AppError classify(std::uint16_t status, std::string_view body, std::string_view label);
AppError net_err(const platform::http::Error& error);
// provider "{label}: unexpected Zadarma response: {detail}".
AppError unexpected(std::string_view label, std::string_view detail);
// missing_key "The Zadarma account isn't connected. Connect it in Numbers & SIP."
AppError not_connected();

// ---- the client ---------------------------------------------------------------------------------

// Zadarma's base, or the test mode's fake one.
std::string api_base();

class ZadarmaApi {
public:
    // Every trailing "/" of the base removed; key and secret trimmed. Never fails, checks nothing.
    static ZadarmaApi new_client(platform::http::Client http, std::string_view base, std::string_view key,
                                 std::string_view secret);
    // The stored pair ("provider:zadarma_api_key", "provider:zadarma_api_secret"): none when either
    // is absent or blank; a vault error as it is.
    static Result<std::optional<ZadarmaApi>> stored(const secrets::Secrets& secrets, platform::http::Client http);

    const std::string& base() const { return base_; }

    // One signed request; the whole parsed reply.
    Task<json::Value> call(Method method, std::string path, Params params, std::string label) const;

    Task<ZadarmaBalance> balance() const;
    Task<std::vector<RawNumber>> numbers() const;
    // The listed number whose `number` is exactly `number`; not_found "The number {} is no longer
    // in the Zadarma account." otherwise.
    Task<RawNumber> number(std::string number) const;
    Task<std::vector<RawSip>> sips() const;
    Task<void> set_number_sip(std::string number, std::string sip_id) const;
    Task<void> set_redirection_phone(std::string sip_id, std::string phone, std::string condition) const;
    Task<void> set_redirection_status(std::string sip_id, bool on) const;
    Task<void> set_pbx_redirection(std::string pbx_number, std::string kind, std::string destination,
                                   std::string condition) const;
    // Fails with provider "{label}: Zadarma refused it ({message})." when the number is denied.
    Task<void> send_sms(std::string phone, std::string message) const;

private:
    ZadarmaApi(platform::http::Client http, std::string base, std::string key, std::string secret);

    platform::http::Client http_;
    std::string base_;
    std::string key_;
    std::string secret_;
};

}  // namespace vortell::telephony::zadarma
