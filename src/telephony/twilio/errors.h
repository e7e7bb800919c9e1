// How a Twilio request fails, as the owner reads it: every failure of a Twilio REST request is one
// `AppError` whose code the front end can branch on (missing_key, timeout, network, unauthorized,
// no_credit, not_found, provider) and whose message, in the UI language current when the error is
// made, carries Twilio's own words where Twilio gave any.
//
// A request carries a label: a short noun phrase in the UI language naming what it is about
// ("The call", "Twilio account", ...). `not_found` and `provider` messages begin with it. The
// labels of this area are below; other areas pass their own.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/i18n.h"
#include "platform/http/http.h"

namespace vortell::telephony::twilio {

inline constexpr i18n::Text kLabelCall{"Apelul", "The call", "La chiamata", "La llamada"};
inline constexpr i18n::Text kLabelNumber{"Numărul", "The number", "Il numero", "El número"};
inline constexpr i18n::Text kLabelAccount{"Contul Twilio", "Twilio account", "Account Twilio", "Cuenta de Twilio"};
inline constexpr i18n::Text kLabelNumberList{"Lista de numere", "Number list", "Elenco dei numeri",
                                             "Lista de números"};

// missing_key "The Twilio account isn't connected. Connect it in Numbers & SIP."
AppError not_connected();
// The short form a number sync reports for each number: "The Twilio account isn't connected."
std::string not_connected_short();

// An error answer of Twilio (any status outside 200..299) as an `AppError`:
// - the body's JSON `code` (an integer) and `message` (a string) make the detail "{message}
//   (Twilio code {code})", or the message alone without a code; a body without a string
//   `message` gives the detail "HTTP {status}";
// - a 4xx whose code is 10001 or 20005, or whose message says the account is suspended, not
//   active, inactive or closed (any letter case), is `suspended_error`;
// - then 401 and 403 are `unauthorized` (the status in the message), 402 `suspended_error`, 404
//   `not_found` "{label}: not found in the Twilio account ({detail})." and everything else
//   `provider` "{label}: Twilio returned an error: {detail}". A 5xx is never `no_credit`.
AppError classify(std::uint16_t status, std::string_view body, std::string_view label);

// no_credit "The Twilio account is suspended or out of credit ({detail}). ..."
AppError suspended_error(std::string_view detail);

// A failure below HTTP: `timeout` for the HTTP client's time-out, else `network` "Couldn't reach
// Twilio: {client's text}".
AppError net_err(const platform::http::Error& error);

// provider "{label}: unexpected Twilio response: {parser text}" for a 2xx answer that does not read.
AppError unexpected_answer(std::string_view label, std::string_view detail);
// provider "Unexpected Twilio response: {}" (the voice configuration's own form, without label).
AppError unexpected_voice_answer(std::string_view detail);

// "AC" followed by 32 hexadecimal digits (either case): 34 characters in all.
bool valid_account_sid(std::string_view text);

// For logs: longer than 8 characters, the first 4, "…" and the last 4; otherwise unchanged.
std::string mask_sid(std::string_view text);

}  // namespace vortell::telephony::twilio
