// The sign-out: the refresh token revoked at the service (RFC 7009, the endpoint found through
// OpenID Connect discovery), the credentials removed, the registration kept for the next sign-in.
#include "core/i18n.h"
#include "providers/chatgpt/account.h"
#include "providers/chatgpt/log_impl.h"
#include "providers/chatgpt/token_impl.h"
#include "providers/conversation.h"

namespace vortell::providers::chatgpt {
namespace {

namespace asio = boost::asio;

constexpr i18n::Text kRevocationUnconfirmed{
    "Ești deconectat local, dar OpenAI nu a confirmat revocarea. Poți deconecta Vortell și din ChatGPT → Setări.",
    "You're disconnected locally, but OpenAI didn't confirm the revocation. You can also disconnect Vortell from "
    "ChatGPT → Settings.",
    "Sei scollegato in locale, ma OpenAI non ha confermato la revoca. Puoi scollegare Vortell anche da ChatGPT → "
    "Impostazioni.",
    "Estás desconectado localmente, pero OpenAI no confirmó la revocación. También puedes desconectar Vortell "
    "desde ChatGPT → Configuración."};

constexpr auto kRevokeRequestLimit = std::chrono::milliseconds(10'000);

}  // namespace

asio::awaitable<std::string> ChatGptAuth::revocation_endpoint(const Cx& cx) {
    std::string fallback = cx.auth_base + "/api/accounts/oauth/revoke";
    http::Request req{.method = http::Method::get, .url = cx.auth_base + "/.well-known/openid-configuration"};
    req.timeout = kRevokeRequestLimit;
    auto sent = co_await cx.client.send(std::move(req));
    if (!sent || sent.response->status() < 200 || sent.response->status() > 299) co_return fallback;
    auto body = co_await sent.response->read_all(http::kMaxJsonBytes);
    if (body.error) co_return fallback;
    auto parsed = json::parse(body.data.value_or(""));
    if (!parsed) co_return fallback;
    const auto& named = member(*parsed, "revocation_endpoint");
    if (!named.is_string()) co_return fallback;
    co_return named.get<std::string>();
}

asio::awaitable<bool> ChatGptAuth::revoke(const Cx& cx, std::string client_id, std::string refresh_token) {
    const std::string endpoint = co_await revocation_endpoint(cx);
    for (const auto pause : options_.revoke_pauses) {
        if (pause.count() > 0) co_await clock().sleep_for(pause);
        http::Request req{.method = http::Method::post, .url = endpoint};
        // The body carries the refresh token: no redirect may take it elsewhere.
        req.headers.push_back({"content-type", "application/x-www-form-urlencoded", true});
        req.body = form_encode({{"token", refresh_token}, {"token_type_hint", "refresh_token"}, {"client_id", client_id}});
        req.timeout = kRevokeRequestLimit;
        auto sent = co_await cx.client.send(std::move(req));
        if (!sent) continue;
        const std::uint16_t status = sent.response->status();
        if (status >= 200 && status <= 299) co_return true;
        if (status >= 500 && status <= 599) continue;
        logger().warn("chatgpt: revocare respinsă ({})", status);
        co_return false;
    }
    co_return false;
}

Task<void> ChatGptAuth::logout(const Cx& cx) {
    cancel_login();
    // No refresh may write a new set during the sign-out, and the token revoked is the latest.
    auto held = co_await refresh_lock_.lock();
    if (!held) co_return fail(ErrorCode::cancelled, "cancelled");
    auto c = creds(cx.secrets);
    if (!c) co_return fail(std::move(c.error()));
    auto r = registration(cx.secrets);
    if (!r) co_return fail(std::move(r.error()));
    bool confirmed = true;
    if (*r && !(*r)->client_id.empty() && *c) {
        auto revoking = revoke(cx, (*r)->client_id, (*c)->refresh_token);
        confirmed = co_await std::move(revoking);
    }
    if (auto removed = store_creds(cx.secrets, std::nullopt); !removed) co_return fail(std::move(removed.error()));
    if (*r) {
        Registration kept = **r;
        kept.reconnect.reset();
        kept.plan_usage = false;
        if (auto saved = save_registration(cx.secrets, kept); !saved) co_return fail(std::move(saved.error()));
    }
    invalidate_models();
    set_message(confirmed ? std::nullopt : std::optional<i18n::Phrase>(i18n::Phrase(kRevocationUnconfirmed)));
    notify();
    co_return Result<void>();
}

}  // namespace vortell::providers::chatgpt
