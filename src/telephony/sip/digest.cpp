#include "telephony/sip/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/util.h"

namespace vortell::telephony::sip {
namespace {

bool is_sha256(std::string_view algorithm) {
    return ascii::iequals(algorithm, "SHA-256") || ascii::iequals(algorithm, "SHA-256-sess");
}
bool is_sess(std::string_view algorithm) { return ascii::to_lower(algorithm).ends_with("-sess"); }

std::string hex_hash(std::string_view algorithm, std::string_view text) {
    const EVP_MD* md = is_sha256(algorithm) ? EVP_sha256() : EVP_md5();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        hex.push_back(kHex[out[i] >> 4]);
        hex.push_back(kHex[out[i] & 15]);
    }
    return hex;
}

// Splits `a=b, c="d,e"` into pairs; quoted values keep their commas and lose their quotes.
template <class Fn>
void for_each_param(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
        const std::size_t key_start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',') ++i;
        const std::string_view key = util::trim(text.substr(key_start, i - key_start));
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && text[i] == ' ') ++i;
            if (i < text.size() && text[i] == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') {
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    value.push_back(text[i++]);
                }
                ++i;
            } else {
                const std::size_t start = i;
                while (i < text.size() && text[i] != ',') ++i;
                value = std::string(util::trim(text.substr(start, i - start)));
            }
        }
        if (!key.empty()) fn(key, value);
    }
}

}  // namespace

std::optional<Challenge> parse_challenge(std::string_view value, bool proxy) {
    value = util::trim(value);
    if (!ascii::istarts_with(value, "digest ")) return std::nullopt;
    value.remove_prefix(7);
    Challenge c;
    c.proxy = proxy;
    bool qop_given = false;
    for_each_param(value, [&](std::string_view key, const std::string& v) {
        if (ascii::iequals(key, "realm")) c.realm = v;
        else if (ascii::iequals(key, "nonce")) c.nonce = v;
        else if (ascii::iequals(key, "opaque")) c.opaque = v;
        else if (ascii::iequals(key, "algorithm")) c.algorithm = v;
        else if (ascii::iequals(key, "stale")) c.stale = ascii::iequals(v, "true");
        else if (ascii::iequals(key, "qop")) {
            qop_given = true;
            std::string_view rest = v;
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                if (ascii::iequals(util::trim(rest.substr(0, comma)), "auth")) c.qop_auth = true;
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
    });
    if (c.nonce.empty()) return std::nullopt;
    const bool known = ascii::iequals(c.algorithm, "MD5") || ascii::iequals(c.algorithm, "MD5-sess") ||
                       is_sha256(c.algorithm);
    if (!known) return std::nullopt;
    if (qop_given && !c.qop_auth) return std::nullopt;  // auth-int only
    return c;
}

std::string_view authorization_header(const Challenge& challenge) {
    return challenge.proxy ? "Proxy-Authorization" : "Authorization";
}

std::string authorization(const Challenge& c, const DigestCredentials& cred, std::string_view method,
                          std::string_view uri, std::uint32_t nc, std::string_view cnonce) {
    const std::string& user = cred.auth_username ? *cred.auth_username : cred.username;
    const std::string nc_text = fmt::format("{:08x}", nc);
    std::string ha1 = hex_hash(c.algorithm, fmt::format("{}:{}:{}", user, c.realm, cred.password));
    if (is_sess(c.algorithm)) ha1 = hex_hash(c.algorithm, fmt::format("{}:{}:{}", ha1, c.nonce, cnonce));
    const std::string ha2 = hex_hash(c.algorithm, fmt::format("{}:{}", method, uri));
    const std::string response =
        c.qop_auth ? hex_hash(c.algorithm, fmt::format("{}:{}:{}:{}:auth:{}", ha1, c.nonce, nc_text, cnonce, ha2))
                   : hex_hash(c.algorithm, fmt::format("{}:{}:{}", ha1, c.nonce, ha2));
    std::string out = fmt::format("Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\", "
                                  "algorithm={}",
                                  user, c.realm, c.nonce, uri, response, c.algorithm);
    if (c.opaque) out += fmt::format(", opaque=\"{}\"", *c.opaque);
    if (c.qop_auth) out += fmt::format(", qop=auth, nc={}, cnonce=\"{}\"", nc_text, cnonce);
    return out;
}

bool Authorizer::take(const SipMessage& answer) {
    const bool proxy = answer.status == 407;
    if (!proxy && answer.status != 401) return false;
    bool fresh = false;
    bool refused = false;
    std::vector<std::string> seen;  // realms of this answer: the first usable challenge of each counts
    for (const auto& value : answer.all(proxy ? "proxy-authenticate" : "www-authenticate")) {
        auto c = parse_challenge(value, proxy);
        if (!c) continue;
        if (credentials_.realm && !credentials_.realm->empty() && c->realm != *credentials_.realm) continue;
        if (std::find(seen.begin(), seen.end(), c->realm) != seen.end()) continue;
        seen.push_back(c->realm);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.challenge.proxy == proxy && e.challenge.realm == c->realm;
        });
        if (it == entries_.end()) {
            entries_.push_back(Entry{std::move(*c), 0});
            fresh = true;
        } else if (c->stale) {
            *it = Entry{std::move(*c), 0};
            fresh = true;
        } else {
            refused = true;  // answered already, challenged again: the password is not accepted
        }
    }
    return fresh && !refused;
}

void Authorizer::apply(SipMessage& request, std::string_view method, std::string_view uri) {
    request.remove("authorization");
    request.remove("proxy-authorization");
    for (auto& e : entries_) {
        ++e.nc;
        request.add(authorization_header(e.challenge),
                    authorization(e.challenge, credentials_, method, uri, e.nc, random_token(16)));
    }
}

}  // namespace vortell::telephony::sip
