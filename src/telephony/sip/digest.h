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
#include <vector>

#include "telephony/sip/message.h"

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

// The digest answers of one request that is sent again after 401 and 407 answers (RFC 3261
// §22.2, §22.3): one credential per realm and kind, all of them carried by every later copy, so a
// proxy's 407 followed by the registrar's 401 is answered with both headers.
//
//   Authorizer auth(credentials);
//   for (;;) { auth.apply(request, method, uri); answer = send(request);
//              if (is 401/407 && auth.take(answer)) { new CSeq and Via; continue; } break; }
//
// A challenge for a realm already answered counts as the password refused, unless it says the
// nonce was stale. Not thread-safe; owned by the request's coroutine.
class Authorizer {
public:
    explicit Authorizer(DigestCredentials credentials) : credentials_(std::move(credentials)) {}

    // Reads the challenges of a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate) answer. True
    // when the request should be sent again: at least one new realm (or a stale nonce) and no
    // realm refused. False when nothing in it can be answered or a realm repeats its challenge.
    bool take(const SipMessage& answer);
    // Replaces the request's Authorization and Proxy-Authorization headers by one answer per
    // realm taken so far (none before the first challenge).
    void apply(SipMessage& request, std::string_view method, std::string_view uri);

private:
    struct Entry {
        Challenge challenge;
        std::uint32_t nc = 0;  // answers given to this nonce
    };
    DigestCredentials credentials_;
    std::vector<Entry> entries_;
};

}  // namespace vortell::telephony::sip
