// The sign-in: authorisation code with PKCE and a loopback callback, the code exchange, the
// identity check and the one write that stores the account.
#include <exception>
#include <variant>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "platform/runtime/timeout.h"
#include "providers/chatgpt/account.h"
#include "providers/chatgpt/callback.h"
#include "providers/chatgpt/jwt.h"
#include "providers/chatgpt/log_impl.h"
#include "providers/chatgpt/login_impl.h"
#include "providers/chatgpt/pending_impl.h"
#include "providers/chatgpt/texts_impl.h"
#include "providers/chatgpt/token_impl.h"

namespace vortell::providers::chatgpt {
namespace {

namespace asio = boost::asio;
using i18n::Text;

constexpr Text kRandomFailed{"generatorul de numere aleatoare a eșuat", "the random number generator failed",
                             "il generatore di numeri casuali non è riuscito",
                             "el generador de números aleatorios falló"};
constexpr Text kLoginTimedOut{
    "Timpul pentru conectarea la ChatGPT a expirat. Pornește din nou conectarea.",
    "The time to connect to ChatGPT ran out. Start connecting again.",
    "Il tempo per collegarsi a ChatGPT è scaduto. Avvia di nuovo il collegamento.",
    "Se agotó el tiempo para conectarse a ChatGPT. Vuelve a iniciar la conexión."};
constexpr Text kAccessDenied{"Nu ai permis accesul pe pagina OpenAI. Conectarea nu s-a făcut.",
                             "You didn't allow access on the OpenAI page. The connection wasn't made.",
                             "Non hai consentito l'accesso nella pagina di OpenAI. Il collegamento non è stato "
                             "effettuato.",
                             "No permitiste el acceso en la página de OpenAI. La conexión no se realizó."};
// The second placeholder takes the service's description with its own leading space, or nothing.
constexpr Text kServiceRefusedLogin{"OpenAI a întors eroarea „{}” la conectare.{}",
                                    "OpenAI returned the error “{}” while connecting.{}",
                                    "OpenAI ha restituito l'errore «{}» durante il collegamento.{}",
                                    "OpenAI devolvió el error «{}» durante la conexión.{}"};
constexpr Text kCodeNotSent{"OpenAI nu a trimis codul de autorizare.", "OpenAI didn't send the authorization code.",
                            "OpenAI non ha inviato il codice di autorizzazione.",
                            "OpenAI no envió el código de autorización."};
constexpr Text kOtherClient{
    "OpenAI a întors alt client decât cel salvat pentru acest cont. Conectarea a fost respinsă; încearcă "
    "„Folosește alt cont ChatGPT”.",
    "OpenAI returned a different client than the one saved for this account. The connection was rejected; try "
    "“Use another ChatGPT account”.",
    "OpenAI ha restituito un client diverso da quello salvato per questo account. Il collegamento è stato "
    "rifiutato; prova «Usa un altro account ChatGPT».",
    "OpenAI devolvió un cliente distinto del guardado para esta cuenta. La conexión se rechazó; prueba «Usar "
    "otra cuenta de ChatGPT»."};
constexpr Text kNoClientIssued{
    "Înregistrarea la ChatGPT nu s-a încheiat (OpenAI nu a trimis client_id-ul emis). Încearcă din nou.",
    "Registration with ChatGPT didn't finish (OpenAI didn't send the issued client_id). Try again.",
    "La registrazione presso ChatGPT non si è conclusa (OpenAI non ha inviato il client_id emesso). Riprova.",
    "El registro en ChatGPT no terminó (OpenAI no envió el client_id emitido). Inténtalo de nuevo."};
// The placeholders are the error code, the hint `kCodeUsed` and the service's details; the last
// two may be empty.
constexpr Text kExchangeRefused{"OpenAI a refuzat să finalizeze conectarea ({}).{}{}",
                                "OpenAI refused to complete the connection ({}).{}{}",
                                "OpenAI ha rifiutato di completare il collegamento ({}).{}{}",
                                "OpenAI rechazó completar la conexión ({}).{}{}"};
// Starts with a space because it is joined directly to the full stop of `kExchangeRefused`.
constexpr Text kCodeUsed{" Codul a expirat sau a fost deja folosit; pornește din nou conectarea.",
                         " The code expired or was already used; start connecting again.",
                         " Il codice è scaduto o è già stato usato; avvia di nuovo il collegamento.",
                         " El código caducó o ya se usó; vuelve a iniciar la conexión."};
constexpr Text kNoIdToken{
    "OpenAI nu a întors o identitate verificabilă (id_token). Încearcă să te conectezi din nou.",
    "OpenAI didn't return a verifiable identity (id_token). Try connecting again.",
    "OpenAI non ha restituito un'identità verificabile (id_token). Prova a collegarti di nuovo.",
    "OpenAI no devolvió una identidad verificable (id_token). Intenta conectarte de nuevo."};
constexpr Text kNoJwks{"Cheile publice ale OpenAI (JWKS) nu au putut fi citite.",
                       "Couldn't read OpenAI's public keys (JWKS).",
                       "Impossibile leggere le chiavi pubbliche di OpenAI (JWKS).",
                       "No se pudieron leer las claves públicas de OpenAI (JWKS)."};
constexpr Text kOtherAccount{
    "Ai ales alt cont ChatGPT decât cel conectat înainte. Pentru alt cont, folosește „Folosește alt cont "
    "ChatGPT”.",
    "You chose a different ChatGPT account than the one connected before. For another account, use “Use another "
    "ChatGPT account”.",
    "Hai scelto un account ChatGPT diverso da quello collegato prima. Per un altro account, usa «Usa un altro "
    "account ChatGPT».",
    "Elegiste una cuenta de ChatGPT distinta de la conectada antes. Para otra cuenta, usa «Usar otra cuenta de "
    "ChatGPT»."};
constexpr Text kNoTokens{"OpenAI nu a întors token-urile de acces. Încearcă să te conectezi din nou.",
                         "OpenAI didn't return the access tokens. Try connecting again.",
                         "OpenAI non ha restituito i token di accesso. Prova a collegarti di nuovo.",
                         "OpenAI no devolvió los tokens de acceso. Intenta conectarte de nuevo."};
constexpr Text kConnectionCancelled{"Conectare anulată.", "Connection cancelled.", "Collegamento annullato.",
                                    "Conexión cancelada."};
constexpr Text kOpenTheLink{
    "Browserul nu s-a putut deschide automat. Copiază linkul de mai jos și deschide-l în browser.",
    "The browser couldn't open automatically. Copy the link below and open it in your browser.",
    "Il browser non si è potuto aprire automaticamente. Copia il link qui sotto e aprilo nel browser.",
    "El navegador no se pudo abrir automáticamente. Copia el enlace de abajo y ábrelo en tu navegador."};

// "openid" asks for the identity token and "offline_access" for a refresh token; `complete_login`
// needs the first for every sign-in.
constexpr std::string_view kScopes = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
// The limit for fetching the key set alone; the whole attempt has its own limit in `run_login`.
constexpr auto kJwksLimit = std::chrono::milliseconds(15'000);

AppError random_failed() { return AppError::make(ErrorCode::internal, i18n::Phrase(kRandomFailed)); }

}  // namespace

// ---- attempt values -------------------------------------------------------------------------------

std::string b64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact length without padding, rounded up: 32 bytes give 43 characters and 48 give 64.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        // Runs once or twice per byte, as up to 4 bits wait from the byte before: 4 + 8 = 12 gives
        // two characters.
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3f];
        }
    }
    // The last bits are filled up with zeros on the right: the byte 77 gives 19 ("T") and leaves
    // 01, which becomes 010000 = 16 ("Q"). `jwt::b64` accepts just this form, with zero bits left
    // over.
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
    return out;
}

Result<std::string> random_b64(std::size_t n) {
    std::string bytes(n, '\0');
    // Anything but 1 means the bytes are not random, so the sign-in stops instead of going on with
    // predictable values.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) return fail(random_failed());
    return b64url(bytes);
}

std::string challenge_of(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The hash covers the verifier's text, not the random bytes behind it, because the service
    // hashes the text it receives in the exchange.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::pair<std::string, std::string>> pkce() {
    // 48 bytes become 64 characters, within the 43 to 128 that PKCE allows for a verifier.
    auto verifier = random_b64(48);
    if (!verifier) return fail(std::move(verifier.error()));
    std::string challenge = challenge_of(*verifier);
    return std::pair<std::string, std::string>(std::move(*verifier), std::move(challenge));
}

// ---- start, cancel --------------------------------------------------------------------------------

bool ChatGptAuth::cancel_login() {
    // The attempt is moved out under the lock, then cancelled and announced without it, so that
    // code woken by either can take `pending_mu_` itself.
    std::unique_ptr<Pending> taken;
    {
        std::lock_guard lock(pending_mu_);
        // Nothing to cancel: the last message stays and no notice goes out, which lets
        // `login_start` call this unconditionally.
        if (!pending_) return false;
        set_message(i18n::Phrase(kConnectionCancelled));  // before the attempt leaves, as at its end
        taken = std::move(pending_);
    }
    taken->cancel.cancel();
    notify();
    return true;
}

void ChatGptAuth::browser_failed() {
    // The attempt goes on: the listener still waits, and the owner can open the link by hand.
    set_message(i18n::Phrase(kOpenTheLink));
    notify();
}

Task<ChatGptStatus> ChatGptAuth::login_start(const Cx& cx, LoginMode mode, UrlOpener open) {
    // At most one attempt is pending, so an earlier one ends before the new one is prepared. It
    // stays cancelled even if a step below fails.
    cancel_login();
    auto host = host_id(cx.secrets);
    if (!host) co_return fail(std::move(host.error()));
    auto stored = registration(cx.secrets);
    if (!stored) co_return fail(std::move(stored.error()));
    std::optional<Registration> active;
    // `active` is the registration to sign in to again. It stays empty for a new account or when
    // no client identifier is stored, and the rest of the sign-in then treats this as a first
    // registration.
    if (mode != LoginMode::new_account && *stored && !(*stored)->client_id.empty()) active = **stored;
    // Three separate random values: the verifier proves in the exchange who started the sign-in,
    // the state ties the callback to this attempt, and the nonce ties the identity token to it.
    auto codes = pkce();
    if (!codes) co_return fail(std::move(codes.error()));
    auto state = random_b64(32);
    if (!state) co_return fail(std::move(state.error()));
    auto nonce = random_b64(32);
    if (!nonce) co_return fail(std::move(nonce.error()));

    auto ex = co_await asio::this_coro::executor;
    // Bound before the address is built because the redirect needs the port, and before the
    // browser opens so that a quick answer finds the port taken.
    auto listener = callback::Listener::bind(ex);
    if (!listener) co_return fail(std::move(listener.error()));
    const std::string redirect = fmt::format("http://127.0.0.1:{}{}", (*listener)->port(), callback::kPath);

    if (!cx.auth_base.starts_with("https://") && !cx.auth_base.starts_with("http://"))
        co_return fail(AppError::internal("the address of the account service is not absolute"));
    // Only the challenge travels through the browser; the verifier stays in the attempt until the
    // exchange. A first sign-in uses the public client identifier and is given its own in the
    // callback.
    FormFields query{{"client_id", active ? active->client_id : std::string(kPublicClientId)},
                     {"response_type", "code"},
                     {"redirect_uri", redirect},
                     {"scope", std::string(kScopes)},
                     {"resource", std::string(kApiBase)},
                     {"state", *state},
                     {"nonce", *nonce},
                     {"code_challenge", codes->second},
                     {"code_challenge_method", "S256"},
                     {"ext_agent_host_id", *host}};
    if (!active) query.emplace_back("agent_name_hint", "Vortell");
    // Suggests the account connected before; `complete_login` still compares the subject, since
    // the owner may choose another one.
    if (active && active->email) query.emplace_back("login_hint", *active->email);
    // Asks for the consent page even if access was granted earlier, so that use of the plan can be
    // allowed now.
    if (mode == LoginMode::enable_plan) query.emplace_back("prompt", "consent");
    const std::string url = cx.auth_base + "/api/accounts/authorize?" + form_encode(query);

    // The number lets `run_login` tell at its end whether the pending attempt is still its own.
    const std::uint64_t id = ++login_seq_;
    runtime::CancelSource cancel;
    {
        std::lock_guard lock(pending_mu_);
        // Set before the coroutine is started, which looks for its own number here when it
        // finishes. The copy of `cancel` is what `cancel_login` uses to stop it.
        pending_ = std::make_unique<Pending>(Pending{url, cancel, id});
    }
    // Clears what an earlier attempt, or its cancellation above, left to show.
    set_message(std::nullopt);
    // State, nonce and `active` are moved away here, so the address that uses them has to be built
    // before.
    auto attempt = std::make_shared<Attempt>(
        Attempt{std::move(*state), std::move(*nonce), std::move(codes->first), redirect, std::move(active), id, mode});
    // Ordinary failures travel as results and become a message in `run_login`; only an unexpected
    // exception arrives here, and it is logged because nobody awaits the coroutine.
    auto on_end = [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            logger().error("chatgpt: încercarea de conectare s-a oprit neașteptat: {}", x.what());
        } catch (...) {
            logger().error("chatgpt: încercarea de conectare s-a oprit neașteptat");
        }
    };
    // The coroutine gets its own reference to this object and its own copy of `cx`, as it runs on
    // after `login_start` has returned.
    asio::co_spawn(ex, run_login(shared_from_this(), cx, std::move(*listener), std::move(attempt), cancel),
                   std::move(on_end));
    notify();

    // A missing opener is handled like one that failed: the owner is shown the link and the
    // attempt continues.
    Result<void> opened = open ? open(url) : Result<void>(fail(AppError::shell("no browser opener")));
    if (!opened) {
        logger().warn("chatgpt: browserul nu s-a deschis: {}", opened.error().text());
        browser_failed();
    }
    // Returns while the attempt is still pending; its outcome comes later through the message and
    // `notify`.
    co_return status(cx.secrets);
}

// ---- the attempt ------------------------------------------------------------------------------------

asio::awaitable<void> ChatGptAuth::run_login(std::shared_ptr<ChatGptAuth> self, Cx cx,
                                             std::shared_ptr<callback::Listener> listener,
                                             std::shared_ptr<Attempt> attempt, runtime::CancelSource cancel) {
    // The body runs under one time limit for everything, from waiting for the browser to storing
    // the account, and the same wait reacts to the cancel token.
    auto work = self->attempt_body(cx, listener, attempt);
    const std::optional<runtime::Clock::duration> limit(self->options_.login_limit);
    auto waiting = runtime::bounded_wait(std::move(work), limit, self->clock(), cancel.token());
    runtime::Waited<Result<void>> ended = co_await std::move(waiting);
    // Closed before any of the returns below, so the port is freed whichever way the attempt
    // ended.
    listener->close();
    // Cancelled: whoever cancelled (a new sign-in, the owner, the sign-out) has set the state.
    if (ended.ended == runtime::Ended::stopped || ended.ended == runtime::Ended::cancelled) co_return;
    // Stopped and cancelled have returned above and a timeout has no value, so the value is read
    // only when the body finished by itself.
    Result<void> outcome = ended.ended == runtime::Ended::timed_out
                               ? Result<void>(fail(ErrorCode::timeout, i18n::Phrase(kLoginTimedOut)))
                               : std::move(*ended.value);
    {
        // Held across the check, the message and the removal, so a new sign-in cannot slip in and
        // have its attempt removed by this one.
        std::lock_guard lock(self->pending_mu_);
        // Replaced or cancelled meanwhile: the outcome is dropped; the message and the notice
        // belong to the newer attempt or the canceller.
        if (!self->pending_ || self->pending_->id != attempt->id) co_return;
        // The message changes before the attempt leaves, under the same lock: a status read in
        // between never shows the ended attempt without its outcome (lock order: pending, then message).
        if (outcome) {
            // Success needs no text; the stored account speaks for itself in the status.
            self->set_message(std::nullopt);
        } else {
            logger().warn("chatgpt: conectare eșuată ({})", code_name(outcome.error().code));
            self->set_message(outcome.error().said());
        }
        self->pending_.reset();
    }
    // Sent after the lock is released, so a listener that reads the status at once does not wait
    // on it.
    self->notify();
}

Task<void> ChatGptAuth::attempt_body(Cx cx, std::shared_ptr<callback::Listener> listener,
                                     std::shared_ptr<Attempt> attempt) {
    // The read limit is separate from the limit of the whole attempt, which also covers the time
    // the owner spends in the browser.
    auto serving = callback::serve_once(*listener, attempt->state, options_.callback_read_limit, clock());
    auto params = co_await std::move(serving);
    if (!params) co_return fail(std::move(params.error()));
    // `complete_login` takes references; `cx`, the attempt and `params` live in this coroutine
    // until it is done.
    co_return co_await complete_login(cx, *attempt, *params);
}

Task<void> ChatGptAuth::complete_login(const Cx& cx, const Attempt& attempt, const callback::CallbackParams& params) {
    // An error answer carries no code, so it is looked at first. A refusal by the owner gets its
    // own text instead of the service's code.
    if (params.error) {
        if (*params.error == "access_denied") co_return fail(ErrorCode::unauthorized, i18n::Phrase(kAccessDenied));
        const std::string description = params.error_description ? " " + *params.error_description : std::string();
        co_return fail(ErrorCode::provider, i18n::Phrase(kServiceRefusedLogin, *params.error, description));
    }
    if (!params.code) co_return fail(ErrorCode::provider, i18n::Phrase(kCodeNotSent));

    // The client identifier. A first sign-in's issued identifier is kept only with the account at
    // the end: a sign-in that fails after this point leaves the stored account as it was.
    std::string client_id;
    // Signing in again keeps the stored identifier, and the callback may leave it out but not
    // contradict it. A first sign-in must bring a newly issued one: the public identifier is
    // shared and cannot stand for this account.
    if (attempt.registration) {
        if (params.client_id && *params.client_id != attempt.registration->client_id)
            co_return fail(ErrorCode::unauthorized, i18n::Phrase(kOtherClient));
        client_id = attempt.registration->client_id;
    } else {
        if (!params.client_id || *params.client_id == kPublicClientId)
            co_return fail(ErrorCode::provider, i18n::Phrase(kNoClientIssued));
        client_id = *params.client_id;
    }

    // The redirect must equal the one in the authorisation request, port included, so it comes
    // from the attempt. The verifier is what the service checks against the challenge sent
    // earlier.
    FormFields fields{{"grant_type", "authorization_code"}, {"client_id", client_id},
                      {"code", *params.code},                {"code_verifier", attempt.verifier},
                      {"redirect_uri", attempt.redirect_uri}, {"resource", std::string(kApiBase)}};
    auto exchanging = token_request(cx, std::move(fields));
    auto answer = co_await std::move(exchanging);
    // Two kinds of failure: here no usable answer came, while a `TokenRefusal` below is the
    // service's own "no" with a code.
    if (!answer) co_return fail(std::move(answer.error()));
    if (const auto* refusal = std::get_if<TokenRefusal>(&*answer)) {
        // "invalid_grant" is the standard code for an expired or used authorisation code; the hint
        // tells the owner to start again, as repeating the exchange would not help.
        const i18n::Phrase used = refusal->code == "invalid_grant" ? i18n::Phrase(kCodeUsed) : i18n::Phrase();
        const i18n::Phrase detail = refusal->detail ? i18n::Phrase(texts::kDetails, *refusal->detail) : i18n::Phrase();
        co_return fail(ErrorCode::unauthorized, i18n::Phrase(kExchangeRefused, refusal->code, used, detail));
    }
    const TokenResponse& response = std::get<TokenResponse>(*answer);
    // Required even when access tokens came, because the account is identified by this token
    // alone.
    if (!response.id_token || response.id_token->empty()) co_return fail(ErrorCode::unauthorized, i18n::Phrase(kNoIdToken));

    http::Request keys_req{.method = http::Method::get, .url = cx.auth_base + "/.well-known/jwks.json"};
    keys_req.timeout = kJwksLimit;
    auto keys_sent = co_await cx.client.send(std::move(keys_req));
    if (!keys_sent) co_return fail(http::transport_error("OpenAI", keys_sent.error));
    auto keys_body = co_await keys_sent.response->read_all(http::kMaxJsonBytes);
    if (keys_body.error) co_return fail(ErrorCode::provider, i18n::Phrase(kNoJwks));
    // An absent body becomes empty text, which is not JSON, and so ends in the same error as a
    // damaged key set.
    auto key_set = json::parse(keys_body.data.value_or(""));
    if (!key_set) co_return fail(ErrorCode::provider, i18n::Phrase(kNoJwks));

    // The audience is the identifier settled above, not the public one. The fields are views of
    // strings that live past the call, and the clock is cut to whole seconds: 5999 ms gives 5.
    const jwt::Expected expected{cx.auth_base, client_id, attempt.nonce, now_ms() / 1000};
    auto identity = jwt::verify(*response.id_token, *key_set, expected);
    if (!identity) co_return fail(std::move(identity.error()));
    // A registration without a subject has nothing to compare and takes on the one just verified.
    if (attempt.registration && attempt.registration->sub && *attempt.registration->sub != identity->sub)
        co_return fail(ErrorCode::unauthorized, i18n::Phrase(kOtherAccount));

    // The token answer has the last word on what was granted; the callback's scopes are used only
    // when it names none, and without either the list is empty.
    const std::vector<std::string> scopes = response.scope ? split_scopes(*response.scope)
                                            : params.scope  ? split_scopes(*params.scope)
                                                            : std::vector<std::string>();
    const bool plan_usage = std::find(scopes.begin(), scopes.end(), kPlanScope) != scopes.end();
    std::optional<Creds> creds;
    // Both tokens are needed: the access token expires, and without a refresh token it could not
    // be renewed.
    const bool tokens = response.access_token && !response.access_token->empty() && response.refresh_token &&
                        !response.refresh_token->empty();
    if (tokens) {
        creds = creds_from(response, now_ms(), nullptr);
        // Replaced by the list chosen above, which may come from the callback and not from the
        // token answer.
        creds->scopes = scopes;
    } else if (plan_usage) {
        // Plan use was granted but cannot work without tokens, so nothing is stored. Without that
        // scope the account is stored with its identity and no credentials.
        co_return fail(ErrorCode::provider, i18n::Phrase(kNoTokens));
    }

    const Registration account{client_id, identity->sub, identity->email, identity->plan, plan_usage, std::nullopt};
    // The one write of the sign-in, after every check, with account and credentials together. If
    // it fails, the cached models are left alone too.
    if (auto written = commit_account(cx.secrets, account, creds); !written) co_return fail(std::move(written.error()));
    // The cached list may belong to the account or plan from before, so it goes once the new one
    // is stored.
    invalidate_models();
    co_return Result<void>();
}

}  // namespace vortell::providers::chatgpt
