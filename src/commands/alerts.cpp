/*
 * Connects the alert service to the rest of the application. Registration creates the service once
 * in the shared state and adds an engine hook, so a finished call's plan reaches the service
 * through report_plan, while calls that got no answer come in through report_unanswered. Both
 * routes turn their input into the same Problem record, which the service takes over. The commands
 * change the vault and the database, then answer with a status read again from those two, not one
 * built from their input. The health functions hand the service and a few callbacks into the
 * application to a background loop, so they must run after registration.
 */
#include "commands/alerts.h"

#include <optional>
#include <string>
#include <vector>

#include "alerts/channels.h"
#include "alerts/health.h"
#include "alerts/service.h"
#include "app/args.h"
#include "commands/availability.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "core/util.h"
#include "db/settings.h"
#include "engine/context.h"
#include "providers/fallback.h"
#include "providers/key_test.h"
#include "providers/registry.h"
#include "server/numbers.h"

namespace vortell::commands {

namespace al = vortell::alerts;
namespace asio = boost::asio;
using app::arg;
using app::CommandContext;
using app::typed;

namespace {

// The four texts are in the order Romanian, English, Italian, Spanish; a new message must keep
// that order.
constexpr i18n::Text kNoSender{"Completează expeditorul (numele aprobat în contul Web2SMS).",
                               "Fill in the sender (the name approved in your Web2SMS account).",
                               "Compila il mittente (il nome approvato nell'account Web2SMS).",
                               "Rellena el remitente (el nombre aprobado en la cuenta de Web2SMS)."};
constexpr i18n::Text kNoApiKey{"Completează cheia API Web2SMS.", "Fill in the Web2SMS API key.",
                               "Compila la chiave API Web2SMS.", "Rellena la clave API de Web2SMS."};
constexpr i18n::Text kNoSecret{"Completează cheia secretă Web2SMS.", "Fill in the Web2SMS secret key.",
                               "Compila la chiave segreta Web2SMS.", "Rellena la clave secreta de Web2SMS."};
constexpr i18n::Text kNoChannel{
    "Completează numărul tău de telefon sau conectează Telegram, apoi încearcă din nou.",
    "Fill in your phone number or connect Telegram, then try again.",
    "Inserisci il tuo numero di telefono o collega Telegram, poi riprova.",
    "Introduce tu número de teléfono o conecta Telegram y vuelve a intentarlo."};

struct Web2SmsInput {
    std::string api_key;
    std::string secret_key;
    std::string sender;
};
// A key the owner leaves unchanged arrives as blank text, which keep_or_store reads as "keep the
// stored one".
constexpr auto json_record(const Web2SmsInput*) {
    return json::record<Web2SmsInput>("Web2SmsInput", json::req("api_key", &Web2SmsInput::api_key),
                                      json::req("secret_key", &Web2SmsInput::secret_key),
                                      json::req("sender", &Web2SmsInput::sender));
}

// A new key is stored; a blank one keeps the stored key, which must then exist.
Result<void> keep_or_store(const secrets::Secrets& vault, std::string_view account, std::string_view given,
                           const i18n::Text& missing) {
    // Trimmed first, so a key of nothing but spaces counts as blank and a pasted " abc " is stored
    // as "abc".
    const std::string_view key = util::trim(given);
    if (!key.empty()) {
        auto stored = vault.set(account, key);
        if (!stored) return fail(std::move(stored).error());
        return {};
    }
    // Asks for the masked form because presence is all that matters here. A vault that fails to
    // answer and an account with nothing stored both end in the `missing` text.
    auto stored = vault.masked(account);
    if (!stored || !*stored) return fail(ErrorCode::invalid_input, missing.str());
    return {};
}

// Builds the alert from the error alone: the code decides the cause, and cause_text supplies the
// detail. Provider, stage and backup name keep their defaults, since no engine plan stands behind
// it.
al::Problem failure_of(const AppError& e, bool forwarded) {
    al::Problem p;
    p.kind = al::ProblemKind::failure;
    p.forwarded = forwarded;
    p.cause = al::cause_of(e.code);
    p.detail = providers::cause_text(e);
    return p;
}

// Has no default label, so a compiler that checks switches can point out an enumerator added
// later. The return after the switch covers a value outside the enumeration.
al::Cause cause_from(engine::AlertCause c) {
    switch (c) {
        case engine::AlertCause::no_credit: return al::Cause::credit;
        case engine::AlertCause::key_rejected: return al::Cause::key;
        case engine::AlertCause::rate_limited: return al::Cause::rate_limited;
        case engine::AlertCause::provider_down: return al::Cause::unavailable;
        case engine::AlertCause::other: return al::Cause::other;
    }
    return al::Cause::other;
}

// A finished call's alerts: the all-clear first, then its problems.
void report_plan(al::Service& svc, const engine::AlertPlan& plan) {
    // An empty optional means the call brought no all-clear; the problems below are reported
    // either way.
    if (plan.calls_ok_without_switch) svc.calls_ok(*plan.calls_ok_without_switch);
    for (const auto& problem : plan.problems) {
        al::Problem p;
        // Any kind other than fallback is reported as a failure, so a new engine kind would arrive
        // as one until it is mapped here.
        p.kind = problem.kind == engine::AlertProblem::Kind::fallback ? al::ProblemKind::fallback
                                                                      : al::ProblemKind::failure;
        // The two records name the same facts differently: `rescued` becomes `forwarded`, and
        // `target` becomes `backup_name`.
        p.forwarded = problem.rescued;
        p.backup_name = problem.target;
        p.stage = problem.stage;
        p.provider = problem.provider;
        p.cause = cause_from(problem.cause);
        p.detail = problem.detail;
        svc.report(std::move(p));
    }
}

// The callbacks hold a plain pointer to the state, so the state must outlive the service. The
// client and the settings are fetched at each use, not copied here, so the service sees later
// changes to them.
std::shared_ptr<al::Service> make_service(app::AppState& state, runtime::Runtime& rt) {
    al::AlertsEnv env{.db = state.db, .secrets = state.secrets};
    app::AppState* s = &state;
    env.http = [s] { return s->providers->client(); };
    env.settings = [s] { return s->settings(); };
    env.notify_error = [s](const std::string& title, const std::string& body) {
        // The hook is looked up at each notification, so it may be set after the service is made;
        // while it is unset, the notification is dropped.
        if (s->hooks.notify_error) s->hooks.notify_error(title, body);
    };
    env.executor = rt.executor();
    return std::make_shared<al::Service>(std::move(env));
}

al::AlertsStatus status_of(app::AppState& state) { return al::status(*state.db, state.secrets); }

}  // namespace

namespace alerts {

void report_unanswered(app::AppState& state, const AppError& error, bool forwarded) {
    // The local copy of the pointer keeps the service alive until the report returns.
    if (auto svc = state.alerts) svc->report(failure_of(error, forwarded));
}

vortell::alerts::health::HealthEnv health_env(app::AppState& state) {
    al::health::HealthEnv env;
    // Copied now, not looked up later: an environment built before registration would keep an
    // empty pointer.
    env.alerts = state.alerts;
    app::AppState* s = &state;
    // The stage is ignored; a provider is tested by its id alone.
    env.test_provider = [s](std::string id, models::PipelineStage) -> asio::awaitable<Result<void>> {
        // Held in the coroutine's frame, so the registry stays alive while the test is suspended,
        // even if the state gets another one.
        auto registry = s->providers;
        if (!registry) co_return fail(ErrorCode::internal, "registru indisponibil");
        // Prefers the running engine's own environment, so that the test uses what calls use;
        // without an engine, one is built from the vault and the current local endpoint.
        auto penv = s->engine ? s->engine->provider_env()
                              : registry->env(s->secrets, s->settings().local_llm_endpoint);
        auto tested = co_await providers::test_provider(registry, std::move(penv), std::move(id));
        // The health check needs to know just whether the test passed, so the value of a
        // successful test is dropped.
        if (!tested) co_return fail(std::move(tested).error());
        co_return Result<void>{};
    };
    env.repair_numbers = [s](std::string carrier) -> asio::awaitable<std::uint64_t> {
        // Kept as a local so that it lives in the coroutine's frame until the repair has finished.
        const auto numbers = availability::numbers_env(*s);
        auto work = server::numbers::repair_numbers(numbers, std::move(carrier));
        co_return co_await std::move(work);
    };
    env.numbers_changed = [s] { s->events.data_changed(models::DataEntity::numbers); };
    return env;
}

asio::awaitable<void> start_health(app::AppState& state) {
    auto svc = state.alerts;
    if (!svc) co_return;
    // The loop is handed to the service's executor and not awaited, so this coroutine ends while
    // the loop goes on.
    al::health::spawn_loop(health_env(state), svc->env().executor);
    co_return;
}

}  // namespace alerts

Result<void> register_alerts(app::Dispatcher& d) {
    auto& state = d.state();
    // A service already in the state is kept, together with whatever it remembers.
    if (!state.alerts) state.alerts = make_service(state, d.runtime());
    app::AppState* s = &state;
    state.hooks.engine_hooks.push_back([s](engine::EngineHooks& hooks) {
        // Sets the hook's alert callback, replacing an earlier one. The service is looked up for
        // each plan, so the callback does nothing while there is none.
        hooks.alerts = [s](const engine::AlertPlan& plan) {
            if (auto svc = s->alerts) report_plan(*svc, plan);
        };
    });

    app::Registrar reg(d);
    reg("alerts_status", typed([](CommandContext& ctx) -> Result<al::AlertsStatus> { return status_of(ctx.state); }));
    reg("alerts_telegram_connect",
        typed(
            [](CommandContext& ctx, std::optional<std::string> token) -> asio::awaitable<Result<al::AlertsStatus>> {
                auto& st = ctx.state;
                auto linking = al::telegram_connect(st.db, st.secrets, st.providers->client(), std::move(token));
                auto linked = co_await std::move(linking);
                if (!linked) co_return fail(std::move(linked).error());
                co_return status_of(st);
            },
            arg<std::optional<std::string>>("token")));
    // The token goes first: if the vault refuses, the command ends there and the bot and chat
    // settings stay as they were. Those two are then cleared within one use of the connection.
    reg("alerts_telegram_disconnect", typed([](CommandContext& ctx) -> Result<al::AlertsStatus> {
            auto& st = ctx.state;
            VT_CHECK(st.secrets.remove(al::kTelegramToken));
            VT_CHECK(st.db->with([](db::Conn& c) -> Result<void> {
                VT_CHECK(db::settings::set_raw_text(c, al::kTelegramBot, std::nullopt));
                return db::settings::set_raw_text(c, al::kTelegramChat, std::nullopt);
            }));
            return status_of(st);
        }));
    reg("alerts_web2sms_set",
        typed(
            [](CommandContext& ctx, Web2SmsInput input) -> Result<al::AlertsStatus> {
                auto& st = ctx.state;
                const std::string sender(util::trim(input.sender));
                // Checked before anything is stored, so a blank sender leaves the keys untouched.
                // For example, an empty api_key, the secret " abc " and the sender " Shop " keep
                // the stored API key, store "abc" and save "Shop".
                if (sender.empty()) return fail(ErrorCode::invalid_input, kNoSender.str());
                VT_CHECK(keep_or_store(st.secrets, al::kWeb2SmsKey, input.api_key, kNoApiKey));
                VT_CHECK(keep_or_store(st.secrets, al::kWeb2SmsSecret, input.secret_key, kNoSecret));
                VT_CHECK(st.db->with([&](db::Conn& c) { return db::settings::set_raw(c, al::kWeb2SmsSender, sender); }));
                return status_of(st);
            },
            arg<Web2SmsInput>("input")));
    // Same order as the Telegram removal: the vault entries first, the database setting last,
    // stopping at the first failure.
    reg("alerts_web2sms_remove", typed([](CommandContext& ctx) -> Result<al::AlertsStatus> {
            auto& st = ctx.state;
            VT_CHECK(st.secrets.remove(al::kWeb2SmsKey));
            VT_CHECK(st.secrets.remove(al::kWeb2SmsSecret));
            VT_CHECK(st.db->with([](db::Conn& c) { return db::settings::set_raw_text(c, al::kWeb2SmsSender, std::nullopt); }));
            return status_of(st);
        }));
    reg("alerts_test", typed([](CommandContext& ctx) -> asio::awaitable<Result<std::vector<al::AlertChannelResult>>> {
            auto svc = ctx.state.alerts;
            if (!svc) co_return fail(ErrorCode::internal, "alerte indisponibile");
            // Refused up front, so the owner is told what to fill in instead of getting an empty
            // list of results.
            if (!svc->configured()) co_return fail(ErrorCode::invalid_input, kNoChannel.str());
            auto phone = ctx.state.settings().alert_phone;
            auto chat = al::stored_chat(*ctx.state.db);
            // `chat` holds both a read outcome and an optional chat. A failed read is treated as
            // no linked chat, so the test can still go to the phone.
            std::optional<al::TelegramChat> linked = chat ? *chat : std::nullopt;
            auto sending = svc->deliver(al::test_text(), std::move(phone), std::move(linked));
            co_return co_await std::move(sending);
        }));
    return std::move(reg).result();
}

}  // namespace vortell::commands
