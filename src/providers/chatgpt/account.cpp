// The account's shared state: registration, host identifier, status, message slot, listener, and
// the checks other parts make before they use the account.
#include "providers/chatgpt/account.h"

#include "core/i18n.h"
#include "core/util.h"
#include "providers/chatgpt/llm.h"
#include "providers/chatgpt/log_impl.h"
#include "providers/chatgpt/pending_impl.h"
#include "providers/chatgpt/texts_impl.h"

namespace vortell::providers::chatgpt {
namespace {

constexpr i18n::Text kPlanNotAllowed{
    "Contul ChatGPT este conectat, dar fără permisiunea de a folosi abonamentul. Activeaz-o în Furnizori "
    "cloud → ChatGPT.",
    "The ChatGPT account is connected, but without permission to use the plan. Turn it on in Cloud providers "
    "→ ChatGPT.",
    "L'account ChatGPT è collegato, ma senza il permesso di usare l'abbonamento. Attivalo in Fornitori cloud "
    "→ ChatGPT.",
    "La cuenta de ChatGPT está conectada, pero sin permiso para usar la suscripción. Actívalo en Proveedores "
    "en la nube → ChatGPT."};
constexpr i18n::Text kSessionRevoked{
    "Sesiunea ChatGPT a expirat sau a fost revocată. Reconectează-te în Furnizori cloud → ChatGPT.",
    "The ChatGPT session expired or was revoked. Reconnect in Cloud providers → ChatGPT.",
    "La sessione ChatGPT è scaduta o è stata revocata. Ricollegati in Fornitori cloud → ChatGPT.",
    "La sesión de ChatGPT ha caducado o se ha revocado. Vuelve a conectarte en Proveedores en la nube → "
    "ChatGPT."};

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

AppError not_connected() { return AppError::make(ErrorCode::missing_key, i18n::Phrase(texts::kNotConnected)); }

Cx Cx::from_env(const ProviderEnv& env) {
    return Cx{env.secrets, without_trailing_slashes(env.base_url("chatgpt_auth", kDefaultAuthBase)),
              without_trailing_slashes(env.base_url("chatgpt", kApiBase)), env.client};
}

// The constructor is private, so `std::make_shared` cannot call it. Creating the object here
// guarantees that a shared pointer owns it, which `shared_from_this` in `llm` depends on.
std::shared_ptr<ChatGptAuth> ChatGptAuth::create(AuthOptions options) {
    return std::shared_ptr<ChatGptAuth>(new ChatGptAuth(std::move(options)));
}

ChatGptAuth::ChatGptAuth(AuthOptions options) : options_(std::move(options)) {}

std::int64_t ChatGptAuth::now_ms() const { return options_.wall_ms ? options_.wall_ms() : util::now_ms(); }

// The clock in the options is borrowed, so it must outlive the account.
runtime::Clock& ChatGptAuth::clock() const {
    return options_.clock ? *options_.clock : runtime::system_clock();
}

// The outer result carries a vault failure, the inner optional says whether a registration exists;
// callers have to test both before using the value.
Result<std::optional<Registration>> ChatGptAuth::registration(const secrets::Secrets& vault) const {
    auto stored = vault.get(kRegistrationAccount);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return std::optional<Registration>();
    auto read = json::from_text<Registration>(**stored);
    // The unreadable text is not erased here; it stays in the vault until a later write replaces
    // it.
    if (!read) return std::optional<Registration>();
    return std::optional<Registration>(std::move(*read));
}

Result<void> ChatGptAuth::save_registration(const secrets::Secrets& vault, const Registration& r) const {
    return vault.set_many({{std::string(kRegistrationAccount), json::to_text(r)}});
}

Result<std::string> ChatGptAuth::host_id(const secrets::Secrets& vault) const {
    auto stored = vault.get(kHostIdAccount);
    if (!stored) return fail(std::move(stored.error()));
    // A stored value without this prefix is treated like a missing one and replaced.
    if (*stored && (*stored)->starts_with("urn:uuid:")) return std::move(**stored);
    std::string made = "urn:uuid:" + util::new_uuid();
    // The new identifier is returned only once the vault has taken it. Otherwise the caller would
    // use one that the next call could not find and would replace with another.
    if (auto written = vault.set_many({{std::string(kHostIdAccount), made}}); !written) return fail(written.error());
    return made;
}

// Each source is copied in turn and the state worked out afterwards from the copies, so the
// pending and message locks are never held together.
ChatGptStatus ChatGptAuth::status(const secrets::Secrets& vault) {
    std::optional<Registration> r;
    if (auto read = registration(vault)) r = std::move(*read);
    std::optional<Creds> c;
    if (auto read = creds(vault)) c = std::move(*read);
    std::optional<std::string> login_url;
    {
        std::lock_guard lock(pending_mu_);
        if (pending_) login_url = pending_->url;
    }
    ChatGptStatus s;
    // The order of these tests matters. A pending sign-in hides everything else, even a working
    // connection. The reconnect mark is tested before the missing credentials because
    // `mark_reconnect` sets the one and removes the other: tested the other way round, a revoked
    // session would show as plainly signed out.
    if (login_url) s.state = ChatGptState::pending;
    else if (!r) s.state = ChatGptState::signed_out;
    else if (r->reconnect) s.state = ChatGptState::reconnect_required;
    else if (!c) s.state = ChatGptState::signed_out;
    else s.state = r->plan_usage ? ChatGptState::connected : ChatGptState::not_enabled;
    {
        std::lock_guard lock(message_mu_);
        if (message_) s.message = message_->str();
    }
    // The message slot lives only in memory and takes precedence; the reason kept in the
    // registration fills in when it is empty, for instance after a restart.
    if (!s.message && s.state == ChatGptState::reconnect_required) s.message = i18n::shown(*r->reconnect);
    if (r) {
        s.email = r->email;
        s.plan = r->plan;
    }
    s.login_url = std::move(login_url);
    s.has_registration = r.has_value();
    // Expiry times accompany only the two signed-in states, so during a repeated sign-in they are
    // absent even though credentials exist.
    if (c && (s.state == ChatGptState::connected || s.state == ChatGptState::not_enabled)) {
        // The lifetime is 2 592 000 000 ms, that is 30 days counted from the issue of this token
        // set.
        s.session_expires_at = c->issued_at + kSessionLifetimeMs;
        s.access_expires_at = c->expires_at;
    }
    s.usage_url = std::string(kUsageUrl);
    return s;
}

// Only fills the slot; the listener learns of the change when the caller then calls `notify`.
void ChatGptAuth::set_message(std::optional<i18n::Phrase> message) {
    std::lock_guard lock(message_mu_);
    message_ = std::move(message);
}

void ChatGptAuth::set_notifier(std::function<void()> notifier) {
    // The function is swapped as a whole behind a shared pointer. A `notify` already under way
    // keeps its copy alive, so the old listener may still run once after this returns.
    auto shared = std::make_shared<const std::function<void()>>(std::move(notifier));
    std::unique_lock lock(notifier_mu_);
    notifier_ = std::move(shared);
}

// The pointer is null until a listener is first set, and the function inside may be empty; either
// way the call does nothing.
void ChatGptAuth::notify() {
    std::shared_ptr<const std::function<void()>> copy;
    {
        std::shared_lock lock(notifier_mu_);
        copy = notifier_;
    }
    // Called outside the lock: the listener reads the status, which takes the other mutexes.
    if (copy && *copy) (*copy)();
}

Result<void> ChatGptAuth::require_connected(const secrets::Secrets& vault) {
    const auto s = status(vault);
    switch (s.state) {
        case ChatGptState::connected: return {};
        case ChatGptState::not_enabled: return fail(ErrorCode::missing_key, i18n::Phrase(kPlanNotAllowed));
        case ChatGptState::reconnect_required: return fail(ErrorCode::missing_key, i18n::Phrase(kSessionRevoked));
        // `status` turns vault errors into "nothing stored", so signed_out may really mean that
        // the vault could not be read. The reads below are repeated to return that error itself. A
        // pending state is looked into as well, because it may cover a usable connection.
        case ChatGptState::signed_out:
        case ChatGptState::pending: break;
    }
    // A sign-in started again does not interrupt a connection that works.
    auto c = creds(vault);
    if (!c) return fail(std::move(c.error()));
    if (!*c) return fail(not_connected());
    auto r = registration(vault);
    if (!r) return fail(std::move(r.error()));
    // The same conditions that make `status` say connected, without the pending sign-in. An
    // account with credentials, plan use allowed and no reconnect mark passes here while its owner
    // signs in again.
    if (*r && (*r)->plan_usage && !(*r)->reconnect) return {};
    return fail(not_connected());
}

// The order leads up to `notify`: credentials, registration and model cache are dealt with first,
// so a listener that reads the status at once sees the outcome.
void ChatGptAuth::mark_reconnect(const secrets::Secrets& vault, const i18n::Phrase& why, bool forget_client) {
    // The caller reports its own error; failures of these writes only leave more to clean later.
    (void)store_creds(vault, std::nullopt);
    // With no readable registration there is nowhere to keep the reason, and the status becomes
    // signed_out instead of reconnect_required.
    if (auto r = registration(vault); r && *r) {
        // Changes a copy of the stored record, so the e-mail, plan and other fields are written
        // back as they were.
        Registration changed = **r;
        changed.reconnect = why.stored();
        if (forget_client) changed.client_id.clear();
        (void)save_registration(vault, changed);
    }
    // The cache is keyed by client identifier, which usually stays the same here, so it would go
    // on serving the old list until it aged out.
    invalidate_models();
    notify();
}

std::optional<std::uint64_t> ChatGptAuth::test_pending_id() const {
    std::lock_guard lock(pending_mu_);
    if (!pending_) return std::nullopt;
    return pending_->id;
}

// ---- as the registry sees it ---------------------------------------------------------------------

ChatGptSummary ChatGptAuth::status(const ProviderEnv& env) {
    auto s = status(env.secrets);
    return ChatGptSummary{s.state, std::move(s.email)};
}

Result<void> ChatGptAuth::require_connected(const ProviderEnv& env) { return require_connected(env.secrets); }

Task<std::vector<ModelOption>> ChatGptAuth::models(const ProviderEnv& env) {
    // Kept in the coroutine's own frame because the other `models` takes it by reference and may
    // suspend; `env` is not read after that wait.
    const Cx cx = Cx::from_env(env);
    auto listed = co_await models(cx);
    if (!listed) co_return fail(std::move(listed.error()));
    std::vector<ModelOption> out;
    out.reserve(listed->size());
    for (const auto& m : *listed) out.push_back(to_option(m));
    co_return out;
}

Result<std::shared_ptr<LlmProvider>> ChatGptAuth::llm(const ProviderEnv& env) {
    // Passes shared ownership of the account, and a context built now: later changes to `env` do
    // not alter the base addresses already copied.
    auto made = ChatGptLlm::create(shared_from_this(), Cx::from_env(env));
    if (!made) return fail(std::move(made.error()));
    return std::shared_ptr<LlmProvider>(std::move(*made));
}

}  // namespace vortell::providers::chatgpt
