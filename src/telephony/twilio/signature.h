// Twilio's request signature (the "X-Twilio-Signature" header of its webhooks).
//
// The signed data is the full URL Twilio requested, followed by every form parameter, names in
// ascending byte order and, for one name, its distinct values in ascending byte order, each as
// name immediately followed by value; the signature is the standard Base64 of HMAC-SHA1 of that
// data keyed with the account's auth token.
//
// Twilio may sign the URL with or without an explicit port (443 for https, 80 otherwise): a
// signature validates when it matches either form. Comparison takes the same time whatever the
// first differing byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortell::telephony::twilio {

using Params = std::vector<std::pair<std::string, std::string>>;

// The Base64 signature of `url` and `params` under `auth_token`.
std::string signature_compute(std::string_view auth_token, std::string_view url, const Params& params);

// Whether `presented` is the signature of `url` (with or without its port) and `params`. An empty
// token or an empty presented signature never validates.
bool signature_validate(std::string_view auth_token, std::string_view url, const Params& params,
                        std::string_view presented);

// The URL without and with its port ("{scheme}://{host}{tail}", "{scheme}://{host}:{port}{tail}",
// the port being the URL's own or the scheme's default). A URL without "://" is both.
std::pair<std::string, std::string> signature_url_forms(std::string_view url);

}  // namespace vortell::telephony::twilio
