// HTTP digest authentication of SIP requests (RFC 3261 §22, RFC 2617, RFC 8760): reading a
// registrar's or proxy's challenge and answering it. MD5 and SHA-256 (each also in its "-sess"
// form), with and without qop=auth; challenges with other algorithms or only qop=auth-int are
// not answered.
//
// Pure; the password is used for the hash only and never appears in a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vortell::telephony::sip {

struct Challenge {
    bool proxy = false;  // from Proxy-Authenticate (407), answered in Proxy-Authorization
    std::string realm;
    std::string nonce;
    std::optional<std::string> opaque;
    std::string algorithm = "MD5";  // as the server wrote it
    bool qop_auth = false;          // the server offers qop=auth
    bool stale = false;
};

// The challenge of one WWW-Authenticate / Proxy-Authenticate value ("Digest realm=..., ...");
// none for another scheme, a missing nonce or an algorithm we cannot answer.
std::optional<Challenge> parse_challenge(std::string_view value, bool proxy);

struct DigestCredentials {
    std::string username;        // the SIP user
    std::optional<std::string> auth_username;  // when the login differs from the user
    std::string password;
    std::optional<std::string> realm;  // answer only a challenge of this realm when set
};

// The Authorization (or Proxy-Authorization) value answering `challenge` for a request with
// `method` and Request-URI `uri`. `nc` counts the answers to this nonce (1 for the first);
// `cnonce` is the client's fresh nonce (used with qop and the -sess algorithms).
std::string authorization(const Challenge& challenge, const DigestCredentials& credentials, std::string_view method,
                          std::string_view uri, std::uint32_t nc, std::string_view cnonce);

// The name of the header that carries the answer ("Authorization" or "Proxy-Authorization").
std::string_view authorization_header(const Challenge& challenge);

}  // namespace vortell::telephony::sip
