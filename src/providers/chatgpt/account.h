// The ChatGPT account: the owner signs in with a ChatGPT account in the browser and agents then
// think with the models of that account's plan, with no API key.
//
//   sign-in   login_start: a loopback listener (callback.h) and the browser on the authorisation
//             page -> the redirect brings code and state -> code exchange at the token endpoint
//             -> identity token checked against the published keys (jwt.h) -> registration and
//             credentials written to the vault in one write
//   use       ChatGptLlm (llm.h) -> access_token (the cached one while fresh, else one serialised
//             refresh) -> "/responses"; the model list is cached for half an hour; the service's
//             error answers become texts the owner can act on (errors.h)
//   sign-out  logout: the refresh token is revoked at the service (discovery, three tries), the
//             credentials leave the vault, the registration stays for the next sign-in
//
// State. The connection state is never stored: `status` derives it from the vault (the
// registration "chatgpt:registration", the credentials "provider:chatgpt"), the pending sign-in
// and the message slot. Every change of it ends with `notify`, which the application turns into
// the "chatgpt:status" event and a "data:changed" for providers.
//
// Secrets. Tokens, codes and the PKCE verifier live only in the vault and in their own requests;
// they are never logged or shown.
//
// Threading. One `ChatGptAuth` per application (the provider registry carries it), shared by
// every command, call and background task. Its blocking mutexes are held only to copy a value in
// or out, never across an await or a callback. `refresh_lock_` (a coroutine mutex) serialises
// token refreshes and the sign-out; a refresh runs as a task of its own, so a caller that gives up
// waiting never loses a rotated token.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "providers/http.h"
#include "providers/registry.h"
#include "secrets/vault.h"

namespace vortell::providers::chatgpt {

namespace callback {
struct CallbackParams;
class Listener;
}  // namespace callback

// ---- outside parties' addresses -------------------------------------------------------------------

// The account service (authorisation, token, key set, discovery, revocation); tests reach a fake
// through the base-address override "chatgpt_auth".
inline constexpr std::string_view kDefaultAuthBase = "https://auth.openai.com";
// The language-model service's API; override "chatgpt". The fixed value also travels as the
// `resource` of the sign-in and the refresh, and its origin names the identity token's claim.
inline constexpr std::string_view kApiBase = "https://api.openai.com/v1";
// The account's usage page.
inline constexpr std::string_view kUsageUrl = "https://chatgpt.com/settings/usage";
// The public client of a first sign-in: the service registers the installation and sends the
// issued client identifier back with the redirect.
inline constexpr std::string_view kPublicClientId = "dynamic_agent_client";
// The scope that lets the application use the plan.
inline constexpr std::string_view kPlanScope = "chatgpt.tokens.use.direct";

// Vault accounts.
inline constexpr std::string_view kCredsAccount = "provider:chatgpt";
inline constexpr std::string_view kRegistrationAccount = "chatgpt:registration";
inline constexpr std::string_view kHostIdAccount = "chatgpt:host_id";

// A session unused for this long expires at the service [ms].
inline constexpr std::int64_t kSessionLifetimeMs = 2'592'000'000;

// ---- records ----------------------------------------------------------------------------------------

// What the account service issued to this installation and said about the account. Stored under
// "chatgpt:registration"; kept across sign-outs (its client identifier and e-mail serve the next
// sign-in). A stored text that does not read counts as no registration.
struct Registration {
    std::string client_id;  // "" once forgotten (a rejected client)
    std::optional<std::string> sub;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    bool plan_usage = false;                // the owner allowed the use of the plan
    // Why the account must sign in again: a stored phrase (core/phrase.h), shown in the UI
    // language of whoever reads the status; a text stored before is shown as it stands.
    std::optional<std::string> reconnect;
    bool operator==(const Registration&) const = default;
};
constexpr auto json_record(const Registration*) {
    return json::record<Registration>("Registration", json::req("client_id", &Registration::client_id),
                                      json::opt("sub", &Registration::sub), json::opt("email", &Registration::email),
                                      json::opt("plan", &Registration::plan),
                                      json::def("plan_usage", &Registration::plan_usage),
                                      json::opt("reconnect", &Registration::reconnect));
}

// The token set of the connected account, stored under "provider:chatgpt". Times in ms since the
// Unix epoch.
struct Creds {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;
    std::vector<std::string> scopes;
    std::int64_t issued_at = 0;
    std::optional<std::int64_t> earliest_refresh_at;  // the service refuses a refresh before it
    bool operator==(const Creds&) const = default;
};
constexpr auto json_record(const Creds*) {
    return json::record<Creds>("Creds", json::req("access_token", &Creds::access_token),
                               json::req("refresh_token", &Creds::refresh_token),
                               json::req("expires_at", &Creds::expires_at), json::req("scopes", &Creds::scopes),
                               json::req("issued_at", &Creds::issued_at),
                               json::opt("earliest_refresh_at", &Creds::earliest_refresh_at));
}

// Whether the access token of `c` can still be used at `now_ms`: renewed three minutes before it
// expires, except while the service refuses a refresh, when it is used up to its expiry.
bool fresh(const Creds& c, std::int64_t now_ms);

// The status the front end shows.
struct ChatGptStatus {
    ChatGptState state = ChatGptState::signed_out;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::int64_t> session_expires_at;
    std::optional<std::int64_t> access_expires_at;
    std::optional<std::string> login_url;
    std::optional<std::string> message;
    std::string usage_url;
    bool has_registration = false;
    bool operator==(const ChatGptStatus&) const = default;
};
constexpr auto json_record(const ChatGptStatus*) {
    return json::record<ChatGptStatus>(
        "ChatGptStatus", json::req("state", &ChatGptStatus::state), json::opt("email", &ChatGptStatus::email),
        json::opt("plan", &ChatGptStatus::plan), json::opt("session_expires_at", &ChatGptStatus::session_expires_at),
        json::opt("access_expires_at", &ChatGptStatus::access_expires_at),
        json::opt("login_url", &ChatGptStatus::login_url), json::opt("message", &ChatGptStatus::message),
        json::req("usage_url", &ChatGptStatus::usage_url),
        json::req("has_registration", &ChatGptStatus::has_registration));
}

// How a sign-in treats the stored registration: "default" signs in again with it (same client,
// the e-mail as login hint, the same account required); "new_account" ignores it; "enable_plan"
// is "default" asking the service to show its consent page again.
enum class LoginMode : std::uint8_t { standard, new_account, enable_plan };
VORTELL_JSON_ENUM(LoginMode, "default", "new_account", "enable_plan")

// One model of the account's list.
struct RemoteModel {
    std::string slug;
    std::string display_name;
    std::vector<std::string> efforts;  // supported reasoning efforts, as the service names them
    // The least of "none", "minimal", "low", "medium", "high", "xhigh" it supports (exact match).
    std::optional<std::string> min_effort() const;
    bool operator==(const RemoteModel&) const = default;
};

// The model list answer: entries with "visibility" "list" whose "supported_in_api" is not false,
// in the service's order.
std::vector<RemoteModel> parse_models(const json::Value& answer);
// A model as the model pickers show it ("reasoning: {effort}" as description when known).
ModelOption to_option(const RemoteModel& model);

// "earliest_refresh_at" of a token answer [ms]: an RFC 3339 text, or an integer taken as
// seconds below 100 000 000 000 and as ms from there; anything else none.
std::optional<std::int64_t> parse_time(const json::Value& value);

// ---- the endpoint context ----------------------------------------------------------------------------

// What every operation of the account talks to, built per operation from the provider environment.
struct Cx {
    secrets::Secrets secrets;
    std::string auth_base;  // without trailing "/"
    std::string api_base;   // without trailing "/"
    http::Client client;

    // Bases from the environment's overrides "chatgpt_auth" and "chatgpt" (test mode only), else
    // the defaults; trailing "/"s removed.
    static Cx from_env(const ProviderEnv& env);
};

// ---- the account -------------------------------------------------------------------------------------

// Opens an address in the owner's browser.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

struct AuthOptions {
    // The wall clock [ms since the Unix epoch]; unset: the system's.
    std::function<std::int64_t()> wall_ms;
    // The clock of the sign-in's deadlines; null: the system clock.
    runtime::Clock* clock = nullptr;
    std::chrono::milliseconds login_limit{600'000};         // one sign-in, code exchange included
    std::chrono::milliseconds callback_read_limit{20'000};  // one request on the listener
    // Before the first, second and third revocation try.
    std::array<std::chrono::milliseconds, 3> revoke_pauses{std::chrono::milliseconds(0),
                                                           std::chrono::milliseconds(500),
                                                           std::chrono::milliseconds(1'500)};
    std::chrono::milliseconds effort_lookup_limit{5'000};  // the model list, when only the effort is wanted
};

class ChatGptAuth final : public ChatGptAccount, public std::enable_shared_from_this<ChatGptAuth> {
public:
    static std::shared_ptr<ChatGptAuth> create(AuthOptions options = {});

    // ---- state and status (account.cpp) ----

    // The stored registration; none, also for a text that does not read; the vault's error.
    Result<std::optional<Registration>> registration(const secrets::Secrets& vault) const;
    Result<void> save_registration(const secrets::Secrets& vault, const Registration& r) const;
    // "urn:uuid:{uuid}", made and stored on first need and kept for ever.
    Result<std::string> host_id(const secrets::Secrets& vault) const;
    // Never fails: a vault error counts as nothing stored.
    ChatGptStatus status(const secrets::Secrets& vault);
    // The status's message until the next change; written in the UI language of each read.
    void set_message(std::optional<i18n::Phrase> message);
    // The status listener (the application's event emitter); runs on the thread of `notify`.
    void set_notifier(std::function<void()> notifier);
    void notify();
    // Nothing when agents can use the account, else `missing_key` saying what to do.
    Result<void> require_connected(const secrets::Secrets& vault);
    // The service rejected the session: credentials removed, the message kept in the registration
    // (with `forget_client`, its client identifier too), models forgotten, listeners told.
    void mark_reconnect(const secrets::Secrets& vault, const i18n::Phrase& why, bool forget_client);

    // ---- credentials (credentials.cpp) ----

    // From the cache once loaded, else the vault; none when not connected (also for a stored text
    // that does not read); the vault's error.
    Result<std::optional<Creds>> creds(const secrets::Secrets& vault);
    // The cache first (the process uses the new set even when the vault refuses), then the vault.
    Result<void> store_creds(const secrets::Secrets& vault, const std::optional<Creds>& c);
    // A usable access token, refreshed when it is no longer fresh.
    Task<std::string> access_token(const Cx& cx);
    // A new set: refreshed at the service unless another caller already replaced `stale_token`
    // with a fresh one. Runs as its own task; a caller that stops waiting does not stop it.
    Task<Creds> refresh(const Cx& cx, std::string stale_token);

    // ---- models (models.cpp) ----

    // The account's models: cached for 30 minutes per client identifier, else fetched (15 s; once
    // more after a refresh when refused with 401).
    Task<std::vector<RemoteModel>> models(const Cx& cx);
    // The cached model's least effort (which may be none); none when the cache does not know the
    // model. Never fetches.
    std::optional<std::optional<std::string>> cached_min_effort(std::string_view slug) const;
    void invalidate_models();

    // ---- sign-in (login.cpp) ----

    // Starts a sign-in: a pending one is cancelled, the listener bound, the attempt started in
    // the background and the browser sent to the authorisation page through `open`. The status
    // right after the start (normally "pending" with the link), or why it could not start.
    Task<ChatGptStatus> login_start(const Cx& cx, LoginMode mode, UrlOpener open);
    // Cancels the pending sign-in ("Connection cancelled."); true when there was one.
    bool cancel_login();
    // The browser could not be opened: the owner is asked to open the link.
    void browser_failed();

    // ---- sign-out (logout.cpp) ----

    // Revokes the refresh token (its outcome only changes the message), removes the credentials
    // and keeps the registration without plan use. Vault errors are the result.
    Task<void> logout(const Cx& cx);
    // The revocation address from discovery, else the fallback.
    boost::asio::awaitable<std::string> revocation_endpoint(const Cx& cx);
    // Whether the service confirmed the revocation (up to three tries).
    boost::asio::awaitable<bool> revoke(const Cx& cx, std::string client_id, std::string refresh_token);

    // ---- ChatGptAccount ----
    ChatGptSummary status(const ProviderEnv& env) override;
    Result<void> require_connected(const ProviderEnv& env) override;
    Task<std::vector<ModelOption>> models(const ProviderEnv& env) override;
    Result<std::shared_ptr<LlmProvider>> llm(const ProviderEnv& env) override;

    // The wall clock of this account [ms].
    std::int64_t now_ms() const;
    const AuthOptions& options() const { return options_; }

    // Tests only: whether a sign-in is pending, and its number.
    std::optional<std::uint64_t> test_pending_id() const;

private:
    struct Pending;
    struct Attempt;
    explicit ChatGptAuth(AuthOptions options);

    runtime::Clock& clock() const;
    Task<Creds> refresh_serialized(Cx cx, std::string stale_token);
    // Writes the registration and the credentials (none: removed) in one vault write; the cache
    // follows only once the vault took them.
    Result<void> commit_account(const secrets::Secrets& vault, const Registration& r, const std::optional<Creds>& c);
    static boost::asio::awaitable<void> run_login(std::shared_ptr<ChatGptAuth> self, Cx cx,
                                                  std::shared_ptr<callback::Listener> listener,
                                                  std::shared_ptr<Attempt> attempt,
                                                  runtime::CancelSource cancel);
    Task<void> attempt_body(Cx cx, std::shared_ptr<callback::Listener> listener, std::shared_ptr<Attempt> attempt);
    Task<void> complete_login(const Cx& cx, const Attempt& attempt, const callback::CallbackParams& params);

    AuthOptions options_;

    mutable std::shared_mutex notifier_mu_;
    std::shared_ptr<const std::function<void()>> notifier_;  // GUARDED_BY(notifier_mu_)

    // Not loaded; loaded and empty; loaded with a set.
    mutable std::mutex creds_mu_;
    bool creds_loaded_ = false;     // GUARDED_BY(creds_mu_)
    std::optional<Creds> creds_;    // GUARDED_BY(creds_mu_)
    // The last refresh's set could not be written to the vault (the cache holds it): the owner
    // was told, and the next successful write clears that message.
    bool creds_unsaved_ = false;    // GUARDED_BY(creds_mu_)

    runtime::AsyncMutex refresh_lock_;

    mutable std::mutex pending_mu_;
    std::unique_ptr<Pending> pending_;  // GUARDED_BY(pending_mu_)
    std::atomic<std::uint64_t> login_seq_{0};

    mutable std::mutex message_mu_;
    std::optional<i18n::Phrase> message_;  // GUARDED_BY(message_mu_)

    struct ModelsCache {
        std::string key;  // the registration's client identifier
        std::int64_t fetched_at_ms = 0;
        std::vector<RemoteModel> models;
    };
    mutable std::mutex models_mu_;
    std::optional<ModelsCache> models_cache_;  // GUARDED_BY(models_mu_)
};

// The error when no account is connected: missing_key "You're not connected to ChatGPT. Connect in
// Cloud providers → ChatGPT.".
AppError not_connected();

}  // namespace vortell::providers::chatgpt
