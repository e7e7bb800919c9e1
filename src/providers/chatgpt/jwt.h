// The check of the identity token a sign-in ends with: a JSON Web Token (RFC 7519) signed with
// RS256 (RSASSA-PKCS1-v1_5 with SHA-256, RFC 7515), verified against the account service's
// published key set (a JWK Set, RFC 7517) and against what the sign-in expects: issuer, audience
// (the client identifier), freshness and the attempt's nonce.
//
// Pure: no I/O, no clock of its own, no state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vortell::providers::chatgpt::jwt {

struct Expected {
    std::string_view issuer;    // the account service's base address
    std::string_view audience;  // the client identifier the sign-in used
    std::string_view nonce;     // the attempt's nonce
    std::int64_t now_s = 0;     // Unix time [s]
};

// What the token says about the account.
struct Identity {
    std::string sub;                   // as sent
    std::optional<std::string> email;  // when a string (an empty one too)
    std::optional<std::string> plan;   // the plan type of the service's auth claim, when not empty
    bool operator==(const Identity&) const = default;
};

// The verified identity, or `invalid` naming the first check that failed. Key-set entries that
// cannot serve (not RSA, meant for encryption, another key id, unreadable numbers) are skipped;
// moduli from 2048 to 8192 bits are accepted. Clock skew of 120 s is allowed on "exp" and "iat".
Result<Identity> verify(std::string_view token, const json::Value& key_set, const Expected& expected);

// Base64url (RFC 4648, URL-safe alphabet) after trailing "="s are removed; no padding inside, no
// stray trailing bits. Fails with `invalid` for the reason "invalid encoding".
Result<std::string> b64(std::string_view text);

// unauthorized "OpenAI returned an identity that can't be verified ({reason}). Try connecting
// again." with the reason in the current UI language.
enum class Reason : std::uint8_t {
    format, encoding, header, algorithm, no_keys, unknown_key, signature, content, issuer, audience, expired,
    future, nonce, subject,
};
AppError invalid(Reason reason);

// The name of the service's namespaced auth claim: the language-model service's origin + "/auth".
std::string auth_claim_name();

}  // namespace vortell::providers::chatgpt::jwt
