#include "commands/sip.h"

#include "platform/rtkit/rtkit.h"
#include "platform/runtime/thread_priority.h"

#include <chrono>
#include <vector>

#include "app/args.h"
#include "commands/alerts.h"
#include "commands/commands.h"
#include "commands/sip_engine.h"
#include "core/i18n.h"
#include "core/util.h"
#include "db/carrier_steps.h"
#include "db/numbers.h"
#include "secrets/accounts.h"
#include "telephony/sip/media_thread.h"
#include "telephony/sip/passwords.h"
#include "telephony/sip/signalling_thread.h"
#include "telephony/sip/store.h"
#include "telephony/sip/ua_service.h"
#include "telephony/sip/validate.h"
#include "telephony/twilio/sip_calls.h"

namespace vortell::commands::sip {

namespace asio = boost::asio;
namespace ts = telephony::sip;
using models::DataEntity;
using ts::SipAccountKind;

namespace {

constexpr i18n::Text kPasswordNeeded{"Introdu parola contului SIP.", "Enter the SIP account password.",
                                     "Inserisci la password dell'account SIP.",
                                     "Introduce la contraseña de la cuenta SIP."};
constexpr i18n::Text kTwilioDelete{
    "Conexiunea SIP Twilio se șterge cu „Deconectează SIP” (șterge și resursele din Twilio).",
    "The Twilio SIP connection is removed with “Disconnect SIP” (this also deletes its resources in Twilio).",
    "La connessione SIP di Twilio si rimuove con «Scollega SIP» (elimina anche le risorse in Twilio).",
    "La conexión SIP de Twilio se elimina con «Desconectar SIP» (también elimina los recursos en Twilio)."};
constexpr i18n::Text kTwilioNumbers{"Numerele Twilio se importă din contul Twilio.",
                                    "Twilio numbers are imported from the Twilio account.",
                                    "I numeri Twilio si importano dall'account Twilio.",
                                    "Los números de Twilio se importan desde la cuenta de Twilio."};
constexpr i18n::Text kTelnyxNumbers{"Numerele Telnyx se importă din contul Telnyx.",
                                    "Telnyx numbers are imported from the Telnyx account.",
                                    "I numeri Telnyx si importano dall'account Telnyx.",
                                    "Los números de Telnyx se importan desde la cuenta de Telnyx."};
constexpr i18n::Text kOnlyTwilioRoutes{"Doar numerele Twilio pot alege între SIP și tunel.",
                                       "Only Twilio numbers can choose between SIP and the tunnel.",
                                       "Solo i numeri Twilio possono scegliere tra SIP e il tunnel.",
                                       "Solo los números de Twilio pueden elegir entre SIP y el túnel."};
constexpr i18n::Text kTwilioSipMissing{"Conectează mai întâi Twilio prin SIP („Conectează prin SIP, fără tunel”).",
                                       "First connect Twilio over SIP (“Connect over SIP, no tunnel”).",
                                       "Collega prima Twilio tramite SIP («Collega tramite SIP, senza tunnel»).",
                                       "Conecta primero Twilio por SIP («Conectar por SIP, sin túnel»)."};
constexpr i18n::Text kTwilioSipIncomplete{
    "Conexiunea SIP Twilio nu e completă: rulează din nou „Conectează prin SIP”.",
    "The Twilio SIP connection isn't complete: run “Connect over SIP” again.",
    "La connessione SIP di Twilio non è completa: esegui di nuovo «Collega tramite SIP».",
    "La conexión SIP de Twilio no está completa: vuelve a ejecutar «Conectar por SIP»."};

// How long deleting an account waits for its user agent to stop.
constexpr std::chrono::seconds kStopWait{4};

std::unexpected<AppError> invalid(const i18n::Text& text) { return fail(AppError::invalid(text.str())); }

Result<ts::StoredAccount> get_account(app::AppState& state, std::string_view id) {
    return state.db->with([&](db::Conn& c) { return ts::store::get(c, id); });
}

Result<ts::SipAccount> view_of(app::AppState& state, const ts::StoredAccount& account) {
    return ts::store::to_ui(*state.db, state.secrets, account, sip_state(state).status(account.id));
}

Result<std::vector<ts::SipAccount>> list_accounts(app::AppState& state) {
    const auto accounts = VT_TRY(state.db->with([](db::Conn& c) { return ts::store::list(c); }));
    std::vector<ts::SipAccount> out;
    out.reserve(accounts.size());
    for (const auto& a : accounts) out.push_back(VT_TRY(view_of(state, a)));
    return out;
}

// Steps 1 to 7 of a save. A keyring that refuses the password leaves no row written or changed:
// an existing account's password is stored before its row changes (and put back when the row
// cannot be); a new account's row, which names the password's account, is written first and
// deleted again when the password is refused, so a retry after unlocking the keyring adds one
// account, not another one without a password.
Result<ts::StoredAccount> store_account(app::AppState& state, const std::optional<std::string>& id,
                                        const ts::SipAccountInput& input) {
    std::optional<ts::StoredAccount> existing;
    if (id) existing = VT_TRY(get_account(state, *id));
    // The kind of an account never changes here; a new one is the owner's own.
    const SipAccountKind kind = existing ? existing->kind : SipAccountKind::generic;
    VT_CHECK(ts::managed(kind));
    const ts::SipConfig wanted = kind == SipAccountKind::twilio ? twilio_config(existing->config, input.config)
                                                                : input.config;
    const ts::SipConfig config = VT_TRY(ts::validate(kind, input.label, wanted));
    const auto password = new_password(input.password);
    if (!existing && !password) return invalid(kPasswordNeeded);
    if (existing) {
        std::optional<std::string> previous;
        const std::string account = secrets::sip_password_account(existing->id);
        if (password) {
            previous = VT_TRY(state.secrets.get(account));
            VT_CHECK(state.secrets.set(account, *password));
        }
        auto row = state.db->with(
            [&](db::Conn& c) { return ts::store::update(c, existing->id, input.label, input.enabled, config); });
        if (!row && password) {
            Result<void> undone = previous ? state.secrets.update({{account, *previous}}, {}) : state.secrets.remove(account);
            if (!undone) {
                log::get("telephony.sip").warn("sip {}: parola nouă a rămas în seif după o salvare eșuată: {}",
                                               existing->id, code_name(undone.error().code));
            }
        }
        if (row && password) ts::reconcile_passwords(*state.db, state.secrets);
        return row;
    }
    auto row = VT_TRY(state.db->with([&](db::Conn& c) {
        return ts::store::insert(c, SipAccountKind::generic, input.label, input.enabled, config);
    }));
    if (auto stored = state.secrets.set(secrets::sip_password_account(row.id), *password); !stored) {
        auto removed = state.db->with([&](db::Conn& c) { return ts::store::remove(c, row.id); });
        if (!removed) {
            // Shown by the next list: the account is there, without its password.
            log::get("telephony.sip").error("sip {}: contul nou a rămas fără parolă: {}", row.id,
                                            removed.error().text());
            state.events.data_changed(DataEntity::numbers);
        }
        return fail(std::move(stored).error());
    }
    // The vault answers again: a good moment to drop passwords an earlier delete left.
    ts::reconcile_passwords(*state.db, state.secrets);
    return row;
}

// Step 1 and 2 of a test: the configuration and the password to try.
Result<ts::AccountSpec> test_spec(app::AppState& state, const std::optional<std::string>& id,
                                  const ts::SipAccountInput& input) {
    ts::AccountSpec spec;
    spec.id = id.value_or("test");
    spec.label = input.label;
    if (!id) {
        spec.config = VT_TRY(ts::validate(SipAccountKind::generic, input.label, input.config));
    } else {
        const auto stored = VT_TRY(get_account(state, *id));
        spec.kind = stored.kind;
        // Accounts an integration set up are tested as stored: the form cannot change them.
        spec.config = stored.kind == SipAccountKind::generic
                          ? VT_TRY(ts::validate(SipAccountKind::generic, input.label, input.config))
                          : stored.config;
    }
    if (auto typed = new_password(input.password)) {
        spec.password = std::move(*typed);
    } else if (id) {
        spec.password = VT_TRY(state.secrets.get(secrets::sip_password_account(*id))).value_or("");
    } else {
        return invalid(kPasswordNeeded);
    }
    return spec;
}

// The checks of a delete before anything changes.
Result<ts::StoredAccount> deletable(app::AppState& state, std::string_view id) {
    auto account = VT_TRY(get_account(state, id));
    if (account.kind == SipAccountKind::twilio) return invalid(kTwilioDelete);
    VT_CHECK(ts::managed(account.kind));
    return account;
}

Result<models::PhoneNumber> add_number(app::AppState& state, std::string_view account_id, std::string_view did,
                                       std::string_view label) {
    const auto account = VT_TRY(get_account(state, account_id));
    if (account.kind == SipAccountKind::telnyx) return invalid(kTelnyxNumbers);
    if (account.kind == SipAccountKind::twilio) return invalid(kTwilioNumbers);
    auto number = VT_TRY(db::carrier_steps::add_sip_number(*state.db, account.id, did, label));
    state.events.data_changed(DataEntity::numbers, number.id);
    return number;
}

// What a route change needs before the provisioner is asked: the number, and for the SIP route
// the Twilio-managed account with its function's host name.
struct RouteTarget {
    models::PhoneNumber number;
    std::shared_ptr<ts::TwilioProvisioner> provisioner;
    std::string account_id;
    std::string function_domain;
};

Result<RouteTarget> route_target(app::AppState& state, std::string_view id, models::NumberRoute route) {
    RouteTarget t;
    t.number = VT_TRY(state.db->with([&](db::Conn& c) { return db::numbers::get(c, id); }));
    if (t.number.provider != models::NumberProvider::twilio) return invalid(kOnlyTwilioRoutes);
    t.provisioner = VT_TRY(sip_state(state).twilio_provisioner());
    if (route == models::NumberRoute::sip) {
        const auto account = VT_TRY(state.db->with([](db::Conn& c) { return ts::store::twilio(c); }));
        if (!account) return invalid(kTwilioSipMissing);
        auto host = ts::twilio_ready(*account);
        if (!host) return invalid(kTwilioSipIncomplete);
        t.account_id = account->id;
        t.function_domain = std::move(*host);
    }
    return t;
}

}  // namespace

telephony::sip::SipState& sip_state(app::AppState& state) {
    // Set while the commands are registered, before the first command runs.
    return *state.sip;
}

namespace {

std::shared_ptr<ts::SipUserAgents> real_user_agents(app::AppState& state) {
    if (!state.sip) return nullptr;
    return std::dynamic_pointer_cast<ts::SipUserAgents>(state.sip->user_agents());
}

}  // namespace

void install_user_agents(app::AppState& state, runtime::Runtime& rt) {
    auto host = std::make_shared<ts::UaHost>();
    host->executor = rt.executor();
    // SIP answers never queue behind the calls' work: the signalling has a thread of its own,
    // started here on the start-up thread, whose normal priority it keeps.
    host->signalling = ts::signalling_executor();
    host->blocking = &rt.blocking_pool();
    // A call's set-up: the runtime's own threads, started with it on the start-up thread.
    host->setup = &rt.call_setup_pool();
    host->clock = &runtime::system_clock();
    host->db = state.db;
    host->vault = state.secrets;
    host->pins = ts::db_pin_store(state.db);
    app::AppState* s = &state;
    host->emit_status = [s](const ts::SipStatusEvent& e) { s->events.emit(app::event_names::kSipStatus, e); };
    host->settings = [s] { return s->settings(); };
    host->notify_error = [s](const std::string& title, const std::string& body) {
        if (s->hooks.notify_error) s->hooks.notify_error(title, body);
    };
    // The hand-over to the call engine, built by start-up before telephony starts.
    host->start_session = engine_starter([s] { return s->engine; });
    host->alert_unanswered = [s](const ts::UnansweredCall& call) {
        alerts::report_unanswered(*s, call.error, call.rescued);
    };
    // The caller's own Twilio call of calls Twilio places over SIP (hang-up, transfer, rescue).
    host->twilio = telephony::twilio::sip_call_legs(state.db, state.secrets, [s] { return s->providers->client(); });
    if (!state.sip) {
        auto taking_calls = [s] { return s->settings().auto_answer; };
        state.sip = std::make_shared<ts::SipState>(ts::pending_user_agents(state.db, std::move(taking_calls)),
                                                   ts::pending_twilio_provisioner());
    }
    state.sip->set_user_agents(std::make_shared<ts::SipUserAgents>(std::move(host), *state.sip));
    // The calls' media thread starts now, on the start-up thread: a thread inherits the priority
    // of the one that starts it, and the runtime's threads have given theirs up to it. A desktop
    // user without the right to real time asks RealtimeKit for it.
    platform::rtkit::install();
    (void)ts::media_executor();
    // The sessions run on the runtime's workers: with RealtimeKit they get a raised priority, so
    // that another program's busy threads on the same CPUs do not take the calls' time.
    rt.raise_workers(runtime::kRaisedWorkerNice, [](const std::string& why) {
        log::get("telephony.sip").info("sip: firele sesiunilor rulează cu prioritatea obișnuită ({})", why);
    });
    // The blocking pool up to a normal priority, still below the sessions: a call's tools, its
    // language switches and the cleaning of its caller's words before they are transcribed run
    // there, and a busy program beside it left them a tenth of a CPU. (A call's set-up has threads
    // of its own, at a normal priority in any case: call_setup.h.)
    rt.raise_blocking(runtime::kRaisedBlockingNice, [](const std::string& why) {
        log::get("telephony.sip").info("sip: firele de lucru de fond rulează cu prioritatea coborâtă ({})", why);
    });
    // The signalling as well, at least as high as the sessions: a SIP answer that waits for a CPU
    // behind them is resent by the carrier.
    if (auto raised = ts::raise_signalling_thread(); !raised) {
        log::get("telephony.sip").info("sip: firul semnalizării rulează cu prioritatea obișnuită ({})", raised.error());
    }
}

asio::awaitable<void> start_telephony(app::AppState& state) {
    auto agents = real_user_agents(state);
    if (!agents) co_return;
    auto starting = agents->start();
    co_await std::move(starting);
}

void refuse_calls(app::AppState& state) {
    if (auto agents = real_user_agents(state)) agents->close_for_calls();
}

void stop_telephony(app::AppState& state) {
    if (auto agents = real_user_agents(state)) agents->shutdown_blocking(std::chrono::seconds(3));
}

std::optional<std::string> new_password(const std::optional<std::string>& typed) {
    if (!typed) return std::nullopt;
    const std::string_view value = util::trim(*typed);
    if (value.empty() || value.starts_with(secrets::kBullets)) return std::nullopt;
    return std::string(value);
}

ts::SipConfig twilio_config(const ts::SipConfig& stored, const ts::SipConfig& input) {
    ts::SipConfig config = stored;
    config.codecs = input.codecs;
    if (input.twilio_edge && ts::is_twilio_edge(*input.twilio_edge)) config.twilio_edge = input.twilio_edge;
    if (config.twilio && config.twilio->domain_name && config.twilio_edge) {
        auto registrar = ts::twilio_registrar(*config.twilio->domain_name, *config.twilio_edge, config.transport);
        config.server = std::move(registrar.server);
        config.outbound_proxy = std::move(registrar.outbound_proxy);
    }
    return config;
}

}  // namespace vortell::commands::sip

namespace vortell::commands {

namespace asio = boost::asio;
namespace ts = telephony::sip;
using app::arg;
using app::CommandContext;
using app::typed;
using models::DataEntity;

Result<void> register_sip(app::Dispatcher& d) {
    app::AppState& state = d.state();
    if (!state.sip) {
        auto taking_calls = [&state] { return state.settings().auto_answer; };
        state.sip = std::make_shared<ts::SipState>(ts::pending_user_agents(state.db, std::move(taking_calls)),
                                                   ts::pending_twilio_provisioner());
    }
    app::Registrar reg(d);

    reg("sip_account_list", typed([](CommandContext& ctx) { return sip::list_accounts(ctx.state); }));

    reg("sip_account_save",
        typed(
            [](CommandContext& ctx, std::optional<std::string> id,
               ts::SipAccountInput input) -> asio::awaitable<Result<ts::SipAccount>> {
                auto& state = ctx.state;
                auto row = sip::store_account(state, id, input);
                if (!row) co_return fail(std::move(row).error());
                auto agents = sip::sip_state(state).user_agents();
                auto restart = agents->restart(row->id);
                auto restarted = co_await std::move(restart);
                state.events.data_changed(DataEntity::numbers);
                if (!restarted) co_return fail(std::move(restarted).error());
                co_return sip::view_of(state, *row);
            },
            arg<std::optional<std::string>>("id"), arg<ts::SipAccountInput>("input")));

    reg("sip_account_test",
        typed(
            [](CommandContext& ctx, std::optional<std::string> id,
               ts::SipAccountInput input) -> asio::awaitable<Result<ts::SipTestResult>> {
                auto spec = sip::test_spec(ctx.state, id, input);
                if (!spec) co_return fail(std::move(spec).error());
                auto agents = sip::sip_state(ctx.state).user_agents();
                auto test = agents->test_registration(std::move(*spec));
                co_return co_await std::move(test);
            },
            arg<std::optional<std::string>>("id"), arg<ts::SipAccountInput>("input")));

    reg("sip_account_delete",
        typed(
            [](CommandContext& ctx, std::string id) -> asio::awaitable<Result<void>> {
                auto& state = ctx.state;
                auto account = sip::deletable(state, id);
                if (!account) co_return fail(std::move(account).error());
                auto& sip_state = sip::sip_state(state);
                sip_state.clear_failure(id);
                auto agents = sip_state.user_agents();
                auto stop = agents->stop(id, sip::kStopWait);
                co_await std::move(stop);
                auto removed = state.db->with([&](db::Conn& c) { return ts::store::remove(c, id); });
                if (!removed) co_return fail(std::move(removed).error());
                // The row is gone: its password must not outlive it. A refused removal is retried
                // by the reconcile pass (this one or a later one).
                if (ts::forget_password(state.secrets, id)) ts::reconcile_passwords(*state.db, state.secrets);
                ts::db_pin_store(state.db)->forget(id);
                state.events.data_changed(DataEntity::numbers);
                co_return Result<void>{};
            },
            arg<std::string>("id")));

    // Forgets the server certificate remembered for an account whose TLS verification is off;
    // the next connection pins the certificate it then meets.
    reg("sip_account_forget_pin", typed(
                                      [](CommandContext& ctx, std::string id) -> Result<void> {
                                          (void)VT_TRY(sip::get_account(ctx.state, id));
                                          ts::db_pin_store(ctx.state.db)->forget(id);
                                          return Result<void>{};
                                      },
                                      arg<std::string>("id")));

    reg("sip_number_add", typed(
                              [](CommandContext& ctx, std::string account_id, std::string did, std::string label) {
                                  return sip::add_number(ctx.state, account_id, did, label);
                              },
                              arg<std::string>("account_id"), arg<std::string>("did"), arg<std::string>("label")));

    reg("number_set_route",
        typed(
            [](CommandContext& ctx, std::string id,
               models::NumberRoute route) -> asio::awaitable<Result<models::PhoneNumber>> {
                auto& state = ctx.state;
                auto target = sip::route_target(state, id, route);
                if (!target) co_return fail(std::move(target).error());
                auto provisioner = target->provisioner;
                auto work = route == models::NumberRoute::sip
                                ? provisioner->point_number(target->number, target->function_domain, target->account_id)
                                : provisioner->release_number(target->number);
                auto moved = co_await std::move(work);
                if (!moved) co_return fail(std::move(moved).error());
                auto number = state.db->with([&](db::Conn& c) { return db::numbers::get(c, id); });
                if (number) state.events.data_changed(DataEntity::numbers, id);
                co_return number;
            },
            arg<std::string>("id"), arg<models::NumberRoute>("route")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
