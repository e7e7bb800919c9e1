/*
 * Answers the requests of the fake service in one handler that picks a reply by path while holding
 * one mutex, using scripted replies first where a path has them. Its steps share state: the
 * authorisation page stores the nonce it was sent, the code exchange signs that nonce into the
 * identity token, and the key set publishes the public half of the same RSA key. A test must
 * therefore visit the authorisation page before the exchange, or the token carries an old or empty
 * nonce. The form helpers decode the queries and bodies the handler reads.
 */
#include "providers/chatgpt_fake.h"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace vortell::testing {

// Bytes enter `acc` eight bits at a time and leave as six-bit letters. "hi" gives 26 'a' and 6
// 'G'; the four bits left over are filled with two zero bits to 36 'k', so the result is "aGk".
std::string b64url_of(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            // `acc` is never cleared: the mask drops the bits already written, and the oldest fall
            // off the top of the unsigned value.
            out += kAlphabet[(acc >> bits) & 0x3f];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
    return out;
}

// Defined here so that the header needs no OpenSSL. The free accepts null, which matters when the
// constructor below throws with no key made.
struct TokenSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

TokenSigner::TokenSigner(int bits, std::string kid) : key_(std::make_unique<Key>()), kid_(std::move(kid)) {
    // The function is variadic and reads the RSA size as a size_t, so the cast must stay.
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (!key_->pkey) throw std::runtime_error("test: no RSA key");
}

// Defaulted here, where Key is a complete type; unique_ptr can't delete it from the header.
TokenSigner::~TokenSigner() = default;

std::string TokenSigner::sign(const json::Value& claims, bool with_kid) const {
    json::Value header{{"alg", "RS256"}, {"typ", "JWT"}};
    if (with_kid) header["kid"] = kid_;
    // The signature covers exactly this text, so the same string is signed and returned rather
    // than dumped again.
    const std::string input = b64url_of(header.dump()) + "." + b64url_of(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_->pkey);
    // With no buffer this only asks for the largest signature size; the second call signs and sets
    // the real length, to which the string is then cut.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return input + "." + b64url_of(sig);
}

json::Value TokenSigner::jwk() const {
    auto number = [this](const char* name) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key_->pkey, name, &bn);
        // Sized without leading zero bytes, as a JWK number must be: the exponent 65537 is the
        // bytes 01 00 01, written "AQAB".
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_free(bn);
        return b64url_of(bytes);
    };
    return {{"kty", "RSA"}, {"use", "sig"}, {"kid", kid_}, {"n", number(OSSL_PKEY_PARAM_RSA_N)},
            {"e", number(OSSL_PKEY_PARAM_RSA_E)}};
}

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A percent sign without two hex digits after it stays as it is, so "100%" decodes to itself.
std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else out += s[i];
    }
    return out;
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its name or value. "a=1&&b"
// gives (a,1), two empty texts, then b with an empty value; a trailing "&" adds nothing.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto amp = text.find('&', start);
        auto pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        auto eq = pair.find('=');
        out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::map<std::string, std::string> form_map(std::string_view text) {
    std::map<std::string, std::string> out;
    // With a repeated name the last value wins; tests that care about duplicates need form_pairs.
    for (auto& [k, v] : form_pairs(text)) out[k] = v;
    return out;
}

std::vector<std::string> responses_text_events(const std::string& text) {
    // The event name is taken from the JSON itself, so the two can't differ; the blank line ends
    // the event.
    auto ev = [](const json::Value& v) { return "event: " + v["type"].get<std::string>() + "\ndata: " + v.dump() + "\n\n"; };
    return {ev({{"type", "response.created"}, {"response", {{"id", "r1"}}}}),
            ev({{"type", "response.output_text.delta"}, {"delta", text}}),
            ev({{"type", "response.output_item.done"},
                {"item", {{"type", "message"},
                          {"role", "assistant"},
                          {"content", json::Value::array({{{"type", "output_text"}, {"text", text}}})}}}}),
            ev({{"type", "response.completed"},
                {"response", {{"id", "r1"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}}}})};
}

FakeChatGpt::FakeChatGpt() {
    // Started in the body, once the mutex, signer and scripts that the handler uses have been
    // built.
    server = std::make_unique<FakeServer>([this](const RecordedRequest& r) { return handle(r); });
}

// The server goes first, while the members its handler reads are still alive.
FakeChatGpt::~FakeChatGpt() { server.reset(); }

std::vector<RecordedRequest> FakeChatGpt::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server->requests())
        if (path_of(r.target) == path) out.push_back(r);
    return out;
}

Reply FakeChatGpt::handle(const RecordedRequest& req) {
    // Held for the whole reply. The mutex isn't recursive, so nothing called from here may lock it
    // again.
    std::lock_guard lock(mu);
    const std::string path = path_of(req.target);
    if (path == "/api/accounts/authorize") {
        auto q = form_map(req.target.substr(req.target.find('?') + 1));
        nonce = q["nonce"];
        std::string location = q["redirect_uri"] + "?code=the-code&state=" + state_override.value_or(q["state"]);
        if (issued_client) location += "&client_id=" + *issued_client;
        location += "&scope=" + scope;
        for (auto& c : location)
            if (c == ' ') c = '+';  // a blank in a query, as a browser sends it
        Reply r;
        r.status = 302;
        r.headers = {{"Location", location}};
        return r;
    }
    if (path == "/api/accounts/oauth/token") {
        // A scripted reply leaves `issued` alone: after one scripted failure, the first default
        // answer is still "at-1".
        if (!token_script.empty()) {
            Reply r = std::move(token_script.front());
            token_script.pop_front();
            return r;
        }
        auto form = form_map(req.body);
        ++issued;
        json::Value out{{"access_token", "at-" + std::to_string(issued)},
                        {"refresh_token", "rt-" + std::to_string(issued)},
                        {"expires_in", 3600},
                        {"scope", scope}};
        // Any other grant type, or none, is answered as a refresh, without an identity token.
        if (form["grant_type"] == "authorization_code") {
            json::Value claims{{"iss", base_url()}, {"aud", form["client_id"]}, {"sub", sub},
                               {"exp", now_s + 3600},  {"iat", now_s},            {"nonce", nonce},
                               {"https://api.openai.com/auth", {{"chatgpt_plan_type", plan}}}};
            if (email) claims["email"] = *email;
            out["id_token"] = signer.sign(claims);
        }
        return Reply::json(200, out.dump());
    }
    if (path == "/.well-known/jwks.json") return Reply::json(200, json::Value{{"keys", {signer.jwk()}}}.dump());
    if (path == "/.well-known/openid-configuration") {
        json::Value doc{{"issuer", base_url()}};
        if (revocation_endpoint) doc["revocation_endpoint"] = *revocation_endpoint;
        return Reply::json(200, doc.dump());
    }
    // Both addresses draw on the same queue of statuses, so a test can point discovery at the
    // second one and script it the same way.
    if (path == "/api/accounts/oauth/revoke" || path == "/other/revoke") {
        int status = 200;
        if (!revoke_statuses.empty()) {
            status = revoke_statuses.front();
            revoke_statuses.pop_front();
        }
        return Reply::json(status, "{}");
    }
    if (path == "/models") return Reply::json(200, models_json);
    if (path == "/responses") {
        if (!responses_script.empty()) {
            Reply r = std::move(responses_script.front());
            responses_script.pop_front();
            return r;
        }
        return Reply::sse(responses_text_events("Bună ziua!"));
    }
    return Reply::json(404, "{}");
}

}  // namespace vortell::testing
