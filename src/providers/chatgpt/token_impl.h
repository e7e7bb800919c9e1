// The token endpoint, shared by the code exchange of the sign-in and the refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "providers/chatgpt/account.h"

namespace vortell::providers::chatgpt {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: name=value pairs in the given order joined by "&", a blank
// as "+", every other byte but ASCII letters, digits and "-._~" percent-encoded.
std::string form_encode(const FormFields& fields);

// The endpoint's answer. Every field may be absent (null counts as absent).
struct TokenResponse {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::optional<std::int64_t> expires_in;  // [s]
    std::optional<std::string> scope;        // blank-separated
    std::optional<json::Value> earliest_refresh_at;
};
// One JSON object (white space only after it); unknown keys skipped; a present field of the wrong
// type makes the whole answer unreadable (none).
std::optional<TokenResponse> read_token_response(std::string_view body);

// An error answer the service classified with a code.
struct TokenRefusal {
    std::string code;
    std::optional<std::string> detail;
};

// POSTs `fields` to `auth_base` + "/api/accounts/oauth/token" (30 s for the whole exchange). A
// transport failure, a server error (500 and above), an error answer without a code or an
// unreadable success are finished errors; an error answer with a code is a refusal.
Task<std::variant<TokenResponse, TokenRefusal>> token_request(const Cx& cx, FormFields fields);

// Credentials from a token answer at `now_ms`: with `previous` (a refresh) a missing refresh token
// or scope keeps the previous one. The caller checked that the access token is there.
Creds creds_from(const TokenResponse& response, std::int64_t now_ms, const Creds* previous);

// Blank-separated words (runs of ASCII white space), empty pieces dropped.
std::vector<std::string> split_scopes(std::string_view text);

}  // namespace vortell::providers::chatgpt
