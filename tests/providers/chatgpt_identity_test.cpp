// The identity-token check of the ChatGPT sign-in against real RS256 signatures (OpenSSL keys made
// by the test), and the attempt values (PKCE).
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/chatgpt/jwt.h"
#include "providers/chatgpt/login_impl.h"
#include "providers/chatgpt_fake.h"

namespace vortell::providers::chatgpt {
namespace {

using testing::b64url_of;
using testing::TokenSigner;

// The clock given to each check; the times in the tokens are set relative to it, so the results
// don't depend on the day of the run.
constexpr std::int64_t kNow = 1'700'000'000;
// Ends in a slash while the issuer in claims() doesn't, so even the plain good token needs the two
// to be compared without trailing slashes.
const std::string kIssuer = "http://127.0.0.1:9/";

// Made once and shared by the tests, since generating an RSA key is slow.
const TokenSigner& signer() {
    static TokenSigner s(2048, "k1");
    return s;
}
const TokenSigner& other_signer() {
    static TokenSigner s(2048, "k2");
    return s;
}

// The baseline that check() must accept: issuer, audience, nonce and times all fit its expected
// values. A case changes one claim, so its result can be put down to that claim.
json::Value claims() {
    return {{"iss", "http://127.0.0.1:9"},
            {"aud", "client-1"},
            {"sub", "user-1"},
            {"exp", kNow + 600},
            {"iat", kNow},
            {"nonce", "n-1"},
            {"email", "ana@example.com"},
            {"https://api.openai.com/auth", {{"chatgpt_plan_type", "pro"}}}};
}

json::Value keys(std::initializer_list<json::Value> list) { return {{"keys", json::Value(list)}}; }

Result<jwt::Identity> check(const std::string& token, const json::Value& key_set) {
    return jwt::verify(token, key_set, jwt::Expected{kIssuer, "client-1", "n-1", kNow});
}

// Turns a result into one comparable word: "accepted", or the text between the first "(" and the
// last ")" of the message. That text is worded in the UI language, so callers set English first. A
// message without brackets comes back whole.
std::string reason_of(const Result<jwt::Identity>& r) {
    if (r) return "accepted";
    EXPECT_EQ(r.error().code, ErrorCode::unauthorized);
    const auto& m = r.error().message;
    const auto open = m.find('(');
    const auto close = m.rfind(')');
    return m.substr(open + 1, close - open - 1);
}

TEST(ChatGptIdentity, AcceptsAGoodTokenAndReadsTheAccount) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    auto id = check(signer().sign(claims()), keys({signer().jwk()}));
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, (jwt::Identity{"user-1", "ana@example.com", "pro"}));
    EXPECT_EQ(jwt::auth_claim_name(), "https://api.openai.com/auth");
}

TEST(ChatGptIdentity, EachCheckNamesItsReason) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    // Changes the claims before signing, so the signature stays valid and only the claim check can
    // refuse the token.
    auto with = [](std::function<void(json::Value&)> change) {
        auto c = claims();
        change(c);
        return signer().sign(c);
    };
    const std::string good = signer().sign(claims());
    const auto dot = good.find('.');
    const std::string payload = good.substr(dot + 1, good.rfind('.') - dot - 1);
    // Ends in a dot: the empty signature still counts as a third segment, so the token gets past
    // the format check to the algorithm.
    const std::string none_alg = b64url_of(R"({"alg":"none"})") + "." + payload + ".";
    const std::string hs_alg = b64url_of(R"({"alg":"HS256","kid":"k1"})") + "." + payload + "." + b64url_of("x");
    // The right key under the right kid, differing only in its use, so a match by kid alone would
    // wrongly accept it.
    const auto enc_only = [] {
        auto k = signer().jwk();
        k["use"] = "enc";
        return k;
    }();
    // Shares the kid "k1", so the key is found and the refusal has to come from its size.
    const TokenSigner weak(1024, "k1");

    struct Case {
        const char* name;
        std::string token;
        json::Value key_set;
        std::string reason;
    };
    // The signing key comes second, so a token without a kid passes only if the search goes on
    // after the first key fails.
    const json::Value both = keys({other_signer().jwk(), signer().jwk()});
    // The cases also fix the order of the checks: the HMAC token comes with no keys at all, yet
    // must be refused for its algorithm. The pairs at 100 s and 121 s sit on either side of the
    // clock tolerance, for an expiry in the past and an issue time in the future. A fractional
    // expiry counts as expired although it lies 10.5 s ahead, just like a missing one.
    const std::vector<Case> cases = {
        {"two segments", good.substr(0, good.rfind('.')), keys({signer().jwk()}), "format"},
        {"four segments", good + ".x", keys({signer().jwk()}), "format"},
        {"alg none", none_alg, keys({signer().jwk()}), "unsupported algorithm"},
        {"an HMAC algorithm", hs_alg, json::Value::object(), "unsupported algorithm"},
        {"no keys member", good, json::Value::object(), "missing public keys"},
        {"only an encryption key", good, keys({enc_only}), "unknown signing key"},
        {"another kid", good, keys({other_signer().jwk()}), "unknown signing key"},
        {"no kid, the second key signed", signer().sign(claims(), false), both, "accepted"},
        {"signed by another key", other_signer().sign(claims()), keys({[] {
                                                                       // Puts the other signer's kid on this key: the
                                                                       // lookup succeeds, and only the signature can tell
                                                                       // that the key is wrong.
                                                                       auto k = signer().jwk();
                                                                       k["kid"] = "k2";
                                                                       return k;
                                                                   }()}),
         "signature"},
        {"a 1024-bit key", weak.sign(claims()), keys({weak.jwk()}), "signature"},
        {"exp 100 s ago", with([](auto& c) { c["exp"] = kNow - 100; }), keys({signer().jwk()}), "accepted"},
        {"exp 121 s ago", with([](auto& c) { c["exp"] = kNow - 121; }), keys({signer().jwk()}), "expired"},
        {"fractional exp", with([](auto& c) { c["exp"] = kNow + 10.5; }), keys({signer().jwk()}), "expired"},
        {"no exp", with([](auto& c) { c.erase("exp"); }), keys({signer().jwk()}), "expired"},
        {"iat 100 s ahead", with([](auto& c) { c["iat"] = kNow + 100; }), keys({signer().jwk()}), "accepted"},
        {"iat 121 s ahead", with([](auto& c) { c["iat"] = kNow + 121; }), keys({signer().jwk()}), "issued in the future"},
        {"no iat", with([](auto& c) { c.erase("iat"); }), keys({signer().jwk()}), "accepted"},
        {"issuer with a trailing slash", with([](auto& c) { c["iss"] = "http://127.0.0.1:9//"; }), keys({signer().jwk()}),
         "accepted"},
        {"another issuer", with([](auto& c) { c["iss"] = "http://127.0.0.1:8"; }), keys({signer().jwk()}), "issuer"},
        {"audience in an array", with([](auto& c) { c["aud"] = {"x", "client-1"}; }), keys({signer().jwk()}), "accepted"},
        {"another audience", with([](auto& c) { c["aud"] = "client-2"; }), keys({signer().jwk()}), "audience"},
        {"another nonce", with([](auto& c) { c["nonce"] = "n-2"; }), keys({signer().jwk()}), "nonce"},
        {"blank subject", with([](auto& c) { c["sub"] = "  "; }), keys({signer().jwk()}), "missing subject"},
        {"padded signature", good + "==", keys({signer().jwk()}), "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(check(c.token, c.key_set)), c.reason) << c.name;
}

TEST(ChatGptIdentity, ReasonsAreWordedInTheUiLanguage) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(jwt::invalid(jwt::Reason::expired).message,
              "OpenAI a trimis o identitate care nu poate fi verificată (expirată). Încearcă să te conectezi din nou.");
}

TEST(ChatGptIdentity, Base64urlRefusesWhatIsNotCanonical) {
    // Three letters carry 18 bits for 16 bits of data, so the last two must be zero: 'k' is
    // 100100, while 'l' in the refused "aGl" is 100101.
    EXPECT_EQ(jwt::b64("aGk").value(), "hi");
    EXPECT_EQ(jwt::b64("aGk=").value(), "hi");
    EXPECT_FALSE(jwt::b64("aGl"));    // stray bits set
    EXPECT_FALSE(jwt::b64("a"));      // a length no encoder makes
    EXPECT_FALSE(jwt::b64("aG+k"));   // the standard alphabet
    EXPECT_FALSE(jwt::b64("a=Gk"));   // padding inside
}

TEST(ChatGptIdentity, PkceChallengeAndRandomValues) {
    // RFC 7636, appendix B.
    EXPECT_EQ(challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto [verifier, challenge] = pkce().value();
    EXPECT_EQ(verifier.size(), 64u);
    // A SHA-256 digest is 32 bytes, or 256 bits, which takes 43 letters of six bits without
    // padding; 32 random bytes below come to the same length.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge, challenge_of(verifier));
    EXPECT_EQ(random_b64(32).value().size(), 43u);
    // Two draws must differ, which would catch a constant or a generator seeded alike on each
    // call.
    EXPECT_NE(random_b64(32).value(), random_b64(32).value());
}

}  // namespace
}  // namespace vortell::providers::chatgpt
