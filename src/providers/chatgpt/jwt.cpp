/*
 * Decides whether a sign-in's identity token can be believed, and turns it into an `Identity`.
 * `verify` splits the token, checks the header, picks usable RSA keys from the key set and tests
 * the signature; only after that does it decode the payload and compare the claims with
 * `Expected`. Each failed check returns at once through `invalid`, so the reason shown is the
 * first one met in that order. `b64` decodes the token parts as well as the key numbers, and
 * nothing is kept between calls.
 */
#include "providers/chatgpt/jwt.h"

#include <limits>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/i18n.h"
#include "core/util.h"
#include "providers/chatgpt/account.h"

namespace vortell::providers::chatgpt::jwt {
namespace {

using i18n::Text;

constexpr Text kUnverifiable{
    "OpenAI a trimis o identitate care nu poate fi verificată ({}). Încearcă să te conectezi din nou.",
    "OpenAI returned an identity that can't be verified ({}). Try connecting again.",
    "OpenAI ha restituito un'identità che non può essere verificata ({}). Prova a collegarti di nuovo.",
    "OpenAI devolvió una identidad que no se puede verificar ({}). Intenta conectarte de nuevo."};

// In the order of `Reason`.
constexpr Text kReasons[] = {
    {"format", "format", "format", "format"},
    {"codificare nevalidă", "invalid encoding", "codifica non valida", "codificación no válida"},
    {"antet", "header", "intestazione", "encabezado"},
    {"algoritm nesuportat", "unsupported algorithm", "algoritmo non supportato", "algoritmo no admitido"},
    {"lipsesc cheile publice", "missing public keys", "chiavi pubbliche mancanti", "faltan las claves públicas"},
    {"cheie de semnare necunoscută", "unknown signing key", "chiave di firma sconosciuta",
     "clave de firma desconocida"},
    {"semnătură", "signature", "firma", "firma"},
    {"conținut", "content", "contenuto", "contenido"},
    {"emitent", "issuer", "emittente", "emisor"},
    {"destinatar", "audience", "destinatario", "destinatario"},
    {"expirată", "expired", "scaduta", "caducada"},
    {"emisă în viitor", "issued in the future", "emessa nel futuro", "emitida en el futuro"},
    {"nonce", "nonce", "nonce", "nonce"},
    {"lipsește subiectul", "missing subject", "soggetto mancante", "falta el sujeto"},
};

// Applied in both directions: with now = 1000, an "exp" of 880 still passes and 879 fails, while
// an "iat" of 1120 passes and 1121 fails.
constexpr std::int64_t kSkewS = 120;
// Compared with the significant bits of the modulus, both ends included; the upper bound limits
// how much work one key can cause.
constexpr int kMinModulusBits = 2048;
constexpr int kMaxModulusBits = 8192;

// The 6-bit value of a character, or -1 outside the URL-safe alphabet. "+", "/" and "=" give -1,
// which is how `b64` refuses the standard alphabet and padding in the middle.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Empty parts are kept: "a..b" gives three parts and an empty token gives one. The parts are views
// into `token`, so they must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view token) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Makes an OpenSSL free function part of the pointer type, so every early return below releases
// what was allocated so far.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// RSASSA-PKCS1-v1_5 with SHA-256 of `input` under the key (modulus, exponent: big-endian).
bool rs256_verifies(std::string_view modulus, std::string_view exponent, std::string_view input,
                    std::string_view signature) {
    // A null third argument makes OpenSSL allocate the number, which the wrapper then owns; null
    // means the allocation failed.
    Bignum n(BN_bin2bn(bytes(modulus), static_cast<int>(modulus.size()), nullptr));
    Bignum e(BN_bin2bn(bytes(exponent), static_cast<int>(exponent.size()), nullptr));
    if (!n || !e) return false;
    // Leading zero bytes do not count here, so a short modulus cannot reach the minimum by being
    // padded.
    const int bits = BN_num_bits(n.get());
    if (bits < kMinModulusBits || bits > kMaxModulusBits) return false;
    // The builder refers to `n` and `e` until the conversion to parameters below, so both must
    // stay alive up to there.
    ParamBuild build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return false;
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
    Pkey key(raw);
    MdCtx md(EVP_MD_CTX_new());
    // No padding mode is set because PKCS#1 v1.5 is OpenSSL's default for an RSA key.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // The result is 1 for a match, 0 for a mismatch and possibly negative for an error, so it must
    // be compared with 1 and not used as a truth value.
    return EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(input), input.size()) == 1;
}

// An integer claim within the signed 64-bit range.
std::optional<std::int64_t> int64_claim(const json::Value& v) {
    // `is_number_integer` is also true for unsigned values, hence the second test. Unsigned ones
    // are range-checked below: 9223372036854775807 passes, one more gives none, as does a fraction
    // or a string.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Null for a missing key and also for a value that is not an object, so callers need no type check
// first. The pointer leads into `v` and is valid only while `v` is.
const json::Value* find(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

bool string_is(const json::Value* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

AppError invalid(Reason reason) {
    // The enumerator is the index into `kReasons`: `Reason::expired` is 10 and selects the
    // eleventh row. A new reason needs its row at the same position.
    return AppError::make(ErrorCode::unauthorized,
                          i18n::Phrase(kUnverifiable, kReasons[static_cast<std::size_t>(reason)].get()));
}

std::string auth_claim_name() {
    std::string_view api = kApiBase;
    const auto scheme = api.find("://");
    const auto path = api.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    return std::string(api.substr(0, path)) + "/auth";
}

Result<std::string> b64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A single left-over character carries 6 bits, too few for a byte, so no encoder produces this
    // length.
    if (text.size() % 4 == 1) return fail(invalid(Reason::encoding));
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = b64_value(c);
        if (v < 0) return fail(invalid(Reason::encoding));
        // Older bits may fall off the top of `acc`; at most 12 bits are pending at a time. "TQ" is
        // 19 and 16, so `acc` is 1232; the upper 8 bits give 77 ("M") and the 4 left over are
        // zero. "TR" would leave a 1 and is refused.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // What is left over must be zero bits: another encoder's text for the same bytes is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(invalid(Reason::encoding));
    return out;
}

Result<Identity> verify(std::string_view token, const json::Value& key_set, const Expected& expected) {
    const auto parts = split_dots(token);
    // ".." passes this count with three empty parts and fails later, as an empty header is not
    // JSON.
    if (parts.size() != 3) return fail(invalid(Reason::format));
    auto header_bytes = b64(parts[0]);
    if (!header_bytes) return fail(std::move(header_bytes.error()));
    auto header = json::parse(*header_bytes);
    if (!header) return fail(invalid(Reason::header));
    // The algorithm is fixed here and not chosen by the token, so "none" or a shared-secret
    // algorithm ends the check before a key is looked at.
    if (!string_is(find(*header, "alg"), "RS256")) return fail(invalid(Reason::algorithm));
    std::optional<std::string> kid;
    if (const auto* k = find(*header, "kid"); k && k->is_string()) kid = k->get<std::string>();
    auto signature = b64(parts[2]);
    if (!signature) return fail(std::move(signature.error()));
    // The signature covers the encoded text as received, so it is cut from the token and not
    // rebuilt: parts of 10 and 20 characters give the first 31, dot included.
    const std::string_view signing_input = token.substr(0, parts[0].size() + 1 + parts[1].size());

    const auto* keys = find(key_set, "keys");
    if (!keys || !keys->is_array()) return fail(invalid(Reason::no_keys));
    std::vector<const json::Value*> candidates;
    for (const auto& k : *keys) {
        if (!string_is(find(k, "kty"), "RSA")) continue;
        const auto* use = find(k, "use");
        // An entry without "use" stays in; only a stated use other than "sig" rules it out.
        if (use && use->is_string() && use->get_ref<const std::string&>() != "sig") continue;
        // A token without a string "kid" is tried against all the RSA signing keys instead of one.
        if (kid && !string_is(find(k, "kid"), *kid)) continue;
        candidates.push_back(&k);
    }
    if (candidates.empty()) return fail(invalid(Reason::unknown_key));
    bool verified = false;
    for (const auto* k : candidates) {
        const auto* n = find(*k, "n");
        const auto* e = find(*k, "e");
        // An unreadable entry is passed over, so it cannot block a good key further on.
        if (!n || !e || !n->is_string() || !e->is_string()) continue;
        auto modulus = b64(n->get_ref<const std::string&>());
        auto exponent = b64(e->get_ref<const std::string&>());
        if (!modulus || !exponent) continue;
        if (rs256_verifies(*modulus, *exponent, signing_input, *signature)) {
            verified = true;
            break;
        }
    }
    if (!verified) return fail(invalid(Reason::signature));

    // From here on the content is covered by a verified signature.
    auto payload_bytes = b64(parts[1]);
    if (!payload_bytes) return fail(std::move(payload_bytes.error()));
    auto payload = json::parse(*payload_bytes);
    if (!payload || !payload->is_object()) return fail(invalid(Reason::content));
    const json::Value& claims = *payload;

    const auto* iss = find(claims, "iss");
    if (!iss || !iss->is_string() ||
        without_trailing_slashes(iss->get_ref<const std::string&>()) != without_trailing_slashes(expected.issuer))
        return fail(invalid(Reason::issuer));
    const auto* aud = find(claims, "aud");
    bool audience = string_is(aud, expected.audience);
    // "aud" may be one string or an array; in an array one matching entry is enough.
    if (!audience && aud && aud->is_array())
        for (const auto& a : *aud) audience = audience || string_is(&a, expected.audience);
    if (!audience) return fail(invalid(Reason::audience));
    const auto* exp_claim = find(claims, "exp");
    // A missing or non-integer "exp" gives none and is reported as expired.
    const auto exp = exp_claim ? int64_claim(*exp_claim) : std::nullopt;
    // Written as exp >= now - 120 so that no addition can overflow.
    if (!exp || *exp < expected.now_s - kSkewS) return fail(invalid(Reason::expired));
    if (const auto* iat_claim = find(claims, "iat")) {
        if (auto iat = int64_claim(*iat_claim); iat && *iat > expected.now_s + kSkewS)
            return fail(invalid(Reason::future));
    }
    if (!string_is(find(claims, "nonce"), expected.nonce)) return fail(invalid(Reason::nonce));
    const auto* sub = find(claims, "sub");
    // Trimming serves only the emptiness test; the subject is stored exactly as sent.
    if (!sub || !sub->is_string() || util::trim(sub->get_ref<const std::string&>()).empty())
        return fail(invalid(Reason::subject));

    Identity id;
    id.sub = sub->get<std::string>();
    if (const auto* email = find(claims, "email"); email && email->is_string()) id.email = email->get<std::string>();
    const std::string claim = auth_claim_name();
    // The plan is optional: without this claim, or with an empty plan type, the identity is still
    // valid and `plan` stays unset.
    if (const auto* auth = find(claims, claim.c_str()); auth && auth->is_object()) {
        if (const auto* plan = find(*auth, "chatgpt_plan_type");
            plan && plan->is_string() && !plan->get_ref<const std::string&>().empty())
            id.plan = plan->get<std::string>();
    }
    return id;
}

}  // namespace vortell::providers::chatgpt::jwt
