/*
 * Recomputes the signature of a request from its URL and form parameters and compares it with the
 * one presented. `signature_validate` gets two spellings of the URL from `signature_url_forms`,
 * signs them in turn with `signature_compute` and accepts the first match. Nothing is kept between
 * calls, so the result depends on the arguments alone.
 */
#include "telephony/twilio/signature.h"

#include <algorithm>
#include <map>
#include <set>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/ascii.h"
#include "core/base64.h"

namespace vortell::telephony::twilio {

std::string signature_compute(std::string_view auth_token, std::string_view url, const Params& params) {
    // The map sorts the names, and the set sorts a name's values and drops repeats: b=2, a=1, a=1
    // adds "a1b2" to the URL, whatever order the parameters came in.
    std::map<std::string, std::set<std::string>> grouped;
    for (const auto& [name, value] : params) grouped[name].insert(value);
    std::string data(url);
    for (const auto& [name, values] : grouped)
        for (const auto& value : values) {
            data += name;
            data += value;
        }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    HMAC(EVP_sha1(), auth_token.data(), static_cast<int>(auth_token.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &digest_len);
    // The digest is raw bytes that may include zeros, so its length is passed along; SHA-1 gives
    // 20 bytes, hence 28 Base64 characters.
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
}

std::pair<std::string, std::string> signature_url_forms(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {std::string(url), std::string(url)};
    const std::string_view scheme = url.substr(0, sep);
    const std::string_view rest = url.substr(sep + 3);
    // Cutting at the first "/" or "?" keeps a colon in the path or query from being taken for a
    // port.
    const auto authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    std::string_view host = authority;
    std::string_view port;
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && colon + 1 < authority.size()) {
        const std::string_view digits = authority.substr(colon + 1);
        // Digits only, so the last colon of a bare IPv6 host such as "[::1]" is not read as a port
        // separator: "1]" fails here.
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            host = authority.substr(0, colon);
            port = digits;
        }
    }
    if (port.empty()) port = ascii::iequals(scheme, "https") ? "443" : "80";
    std::string without = std::string(scheme) + "://" + std::string(host) + std::string(tail);
    std::string with = std::string(scheme) + "://" + std::string(host) + ":" + std::string(port) + std::string(tail);
    return {std::move(without), std::move(with)};
}

namespace {

// Every byte is examined, whatever the first difference.
bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

}  // namespace

bool signature_validate(std::string_view auth_token, std::string_view url, const Params& params,
                        std::string_view presented) {
    // HMAC accepts an empty key too, so an unset token has to be refused before anything is
    // computed.
    if (auth_token.empty() || presented.empty()) return false;
    const auto [without, with] = signature_url_forms(url);
    if (same_bytes(signature_compute(auth_token, without, params), presented)) return true;
    return same_bytes(signature_compute(auth_token, with, params), presented);
}

}  // namespace vortell::telephony::twilio
