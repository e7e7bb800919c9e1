// A fake ChatGPT account service and language-model service on 127.0.0.1 for the account's tests:
// the authorisation page (a 302 back to the redirect address with code, state, issued client and
// scope, as the real page does once the owner agrees), the token endpoint (code exchange and
// refresh), the key set with a real RSA key that signs the identity tokens, discovery,
// revocation, "/models" and "/responses". Every reply can be scripted per test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "providers/fake_server.h"

namespace vortell::testing {

// Base64url without padding.
std::string b64url_of(std::string_view bytes);

// An RSA key and the RS256 tokens it signs.
class TokenSigner {
public:
    explicit TokenSigner(int bits = 2048, std::string kid = "k1");
    ~TokenSigner();
    TokenSigner(const TokenSigner&) = delete;
    TokenSigner& operator=(const TokenSigner&) = delete;

    // header (alg RS256, kid unless `with_kid` is false) . claims . signature
    std::string sign(const json::Value& claims, bool with_kid = true) const;
    // {"kty":"RSA","use":"sig","kid":...,"n":...,"e":...}
    json::Value jwk() const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string kid_;
};

// Query or form text into its pairs, in order ("+" a blank, percent escapes decoded).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);
std::map<std::string, std::string> form_map(std::string_view text);

struct FakeChatGpt {
    FakeChatGpt();
    ~FakeChatGpt();

    std::string base_url() const { return server->base_url(); }
    std::vector<RecordedRequest> requests_to(std::string_view path) const;

    // Guards everything below.
    mutable std::mutex mu;
    // The identity tokens.
    TokenSigner signer;
    std::string sub = "user-1";
    std::optional<std::string> email = "ana@example.com";
    std::string plan = "plus";
    std::int64_t now_s = 1'700'000'000;
    // What the authorisation page sends back.
    std::optional<std::string> issued_client = "client-issued-1";
    std::string scope = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
    std::optional<std::string> state_override;  // a forged state
    // The nonce of the last authorisation request (the token endpoint signs it in).
    std::string nonce;
    // Scripted answers of the token endpoint, taken one per request before the defaults: a code
    // exchange answers tokens "at-N"/"rt-N" with a signed identity token; a refresh answers the
    // next pair.
    std::deque<Reply> token_script;
    int issued = 0;
    // Revocation answers, one per try (then 200); the discovery's revocation address, if any.
    std::deque<int> revoke_statuses;
    std::optional<std::string> revocation_endpoint;
    // The language-model service.
    std::string models_json = R"({"models":[{"slug":"gpt-6-luna","display_name":"GPT-6 Luna","visibility":"list",)"
                              R"("supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"}]}]})";
    std::deque<Reply> responses_script;  // taken one per "/responses" request, then a short reply

    std::unique_ptr<FakeServer> server;

private:
    Reply handle(const RecordedRequest& req);
};

// A streamed Responses reply of one text, as the service sends it.
std::vector<std::string> responses_text_events(const std::string& text);

}  // namespace vortell::testing
