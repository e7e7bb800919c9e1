// The values of one sign-in attempt (PKCE, RFC 7636 with S256; state; nonce) and the
// authorisation address.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "providers/chatgpt/account.h"

namespace vortell::providers::chatgpt {

// Base64url without padding (RFC 4648).
std::string b64url(std::string_view bytes);
// `n` bytes of the system's cryptographic random source, base64url; internal "the random number
// generator failed" when it fails.
Result<std::string> random_b64(std::size_t n);
// The S256 challenge of a verifier: base64url of SHA-256 over its characters (43 characters).
std::string challenge_of(std::string_view verifier);
// (verifier of 48 random bytes, its challenge)
Result<std::pair<std::string, std::string>> pkce();

}  // namespace vortell::providers::chatgpt
