// The Telnyx and Zadarma commands, and both carriers plugged into the telephony root's carrier
// ports (number update and removal, the repair watcher).
#include "commands/availability.h"
#include "commands/commands.h"
#include "app/args.h"
#include "providers/registry.h"
#include "server/availability_monitor.h"
#include "server/telephony.h"
#include "telephony/telnyx/account.h"
#include "telephony/telnyx/numbers_port.h"
#include "telephony/zadarma/account.h"
#include "telephony/zadarma/numbers_port.h"

namespace vortell::commands {

namespace {

namespace asio = boost::asio;
namespace tx = telephony::telnyx;
namespace zd = telephony::zadarma;
using app::arg;
using app::CommandContext;
using app::typed;

// Hands out a factory instead of a client: `providers->client()` runs at each call, so whoever
// holds the function gets what the registry gives at that moment, not at the time the env was
// built. The lambda keeps a bare pointer, so the state must outlive it, and `providers` must be
// set by the time it is called.
std::function<platform::http::Client()> carrier_http(app::AppState& state) {
    app::AppState* s = &state;
    return [s] { return s->providers->client(); };
}

// With an id the event names that one number; with nullopt it covers the numbers as a whole, for
// changes not tied to a single one.
std::function<void(std::optional<std::string>)> carrier_numbers_changed(app::AppState& state) {
    app::AppState* s = &state;
    return [s](std::optional<std::string> id) {
        if (id) s->events.data_changed(models::DataEntity::numbers, *id);
        else s->events.data_changed(models::DataEntity::numbers);
    };
}

// The monitor is looked up at call time, not when the env is built. Without one the wake does
// nothing, so account code can call it unconditionally.
std::function<void()> wake_availability(app::AppState& state) {
    app::AppState* s = &state;
    return [s] {
        if (s->availability) s->availability->wake();
    };
}

// Built afresh for each command. The three callbacks point back into `state`, so an env must not
// outlive it. `provision` is left value-initialized; the Zadarma env sets no such field.
tx::AccountEnv telnyx_env(app::AppState& state) {
    return tx::AccountEnv{.db = state.db,
                          .secrets = state.secrets,
                          .http = carrier_http(state),
                          .sip = state.sip,
                          .numbers_changed = carrier_numbers_changed(state),
                          .wake = wake_availability(state),
                          .provision = {}};
}

zd::AccountEnv zadarma_env(app::AppState& state) {
    return zd::AccountEnv{.db = state.db,
                          .secrets = state.secrets,
                          .http = carrier_http(state),
                          .sip = state.sip,
                          .numbers_changed = carrier_numbers_changed(state),
                          .wake = wake_availability(state)};
}

Result<void> register_telnyx(app::Dispatcher& d) {
    app::Registrar reg(d);
    reg("telnyx_status", typed([](CommandContext& ctx) -> asio::awaitable<Result<tx::TelnyxStatus>> {
            // `env` is a named local of the coroutine, so it lives in its frame until the
            // `co_return`; a reference to it held by the awaited call stays valid across
            // suspensions. The other handlers keep theirs the same way.
            const auto env = telnyx_env(ctx.state);
            auto checking = tx::account_status(env);
            // An asio awaitable is lazy and move-only: the check runs only from here on, and it
            // has to be moved into the `co_await`.
            auto status = co_await std::move(checking);
            // Failure shows up in two ways: a failed Result ends the command here, while a
            // successful one may still carry an `error` inside the status, which goes to the
            // caller as data.
            if (!status) co_return fail(std::move(status).error());
            // The account answers: numbers whose pointing failed earlier are pointed here again.
            if (status->connected && !status->error) availability::spawn_repair(ctx.state, ctx.rt.executor(), "telnyx");
            // The repair is not awaited, so this is the status as read before it.
            co_return std::move(*status);
        }));
    reg("telnyx_list_numbers",
        typed([](CommandContext& ctx) -> asio::awaitable<Result<std::vector<tx::TelnyxNumber>>> {
            const auto env = telnyx_env(ctx.state);
            auto listing = tx::list_account_numbers(env);
            co_return co_await std::move(listing);
        }));
    // A missing key is not refused here: nullopt goes on to `tx::connect` as it came.
    reg("telnyx_connect",
        typed(
            [](CommandContext& ctx, std::optional<std::string> api_key) -> asio::awaitable<Result<tx::TelnyxStatus>> {
                const auto env = telnyx_env(ctx.state);
                auto connecting = tx::connect(env, std::move(api_key));
                co_return co_await std::move(connecting);
            },
            arg<std::optional<std::string>>("api_key")));
    // Listing gives the carrier's own number type; importing gives the `models::PhoneNumber` that
    // both carriers share.
    reg("telnyx_import_number",
        typed(
            [](CommandContext& ctx, std::string id) -> asio::awaitable<Result<models::PhoneNumber>> {
                const auto env = telnyx_env(ctx.state);
                auto importing = tx::import_number(env, std::move(id));
                co_return co_await std::move(importing);
            },
            arg<std::string>("id")));
    reg("telnyx_disconnect", typed([](CommandContext& ctx) -> asio::awaitable<Result<telephony::sip::ProvisionReport>> {
            const auto env = telnyx_env(ctx.state);
            auto disconnecting = tx::disconnect(env);
            co_return co_await std::move(disconnecting);
        }));
    return std::move(reg).result();
}

Result<void> register_zadarma(app::Dispatcher& d) {
    app::Registrar reg(d);
    reg("zadarma_status", typed([](CommandContext& ctx) -> asio::awaitable<Result<zd::ZadarmaStatus>> {
            const auto env = zadarma_env(ctx.state);
            auto checking = zd::account_status(env);
            auto status = co_await std::move(checking);
            if (!status) co_return fail(std::move(status).error());
            // Both conditions are needed: connected with no error starts a repair, while connected
            // with an error, or not connected, only reports the status.
            if (status->connected && !status->error)
                availability::spawn_repair(ctx.state, ctx.rt.executor(), "zadarma");
            co_return std::move(*status);
        }));
    reg("zadarma_list_numbers",
        typed([](CommandContext& ctx) -> asio::awaitable<Result<std::vector<zd::ZadarmaNumber>>> {
            const auto env = zadarma_env(ctx.state);
            auto listing = zd::list_account_numbers(env);
            co_return co_await std::move(listing);
        }));
    // All five arguments are optional strings, so swapping two `arg` entries or two lambda
    // parameters would still compile; keep both lists in the same order.
    reg("zadarma_connect",
        typed(
            [](CommandContext& ctx, std::optional<std::string> server, std::optional<std::string> sip_login,
               std::optional<std::string> sip_password, std::optional<std::string> api_key,
               std::optional<std::string> api_secret) -> asio::awaitable<Result<zd::ZadarmaStatus>> {
                const auto env = zadarma_env(ctx.state);
                // Filled field by field, so each value lands by name and not by position among
                // five of the same type. Values the caller left out stay nullopt.
                zd::ConnectInput input;
                input.server = std::move(server);
                input.sip_login = std::move(sip_login);
                input.sip_password = std::move(sip_password);
                input.api_key = std::move(api_key);
                input.api_secret = std::move(api_secret);
                auto connecting = zd::connect(env, std::move(input));
                co_return co_await std::move(connecting);
            },
            arg<std::optional<std::string>>("server"), arg<std::optional<std::string>>("sip_login"),
            arg<std::optional<std::string>>("sip_password"), arg<std::optional<std::string>>("api_key"),
            arg<std::optional<std::string>>("api_secret")));
    reg("zadarma_import_number",
        typed(
            [](CommandContext& ctx, std::string id) -> asio::awaitable<Result<models::PhoneNumber>> {
                const auto env = zadarma_env(ctx.state);
                auto importing = zd::import_number(env, std::move(id));
                co_return co_await std::move(importing);
            },
            arg<std::string>("id")));
    // As with Telnyx, the answer is a provisioning report and not an account status.
    reg("zadarma_disconnect",
        typed([](CommandContext& ctx) -> asio::awaitable<Result<telephony::sip::ProvisionReport>> {
            const auto env = zadarma_env(ctx.state);
            auto disconnecting = zd::disconnect(env);
            co_return co_await std::move(disconnecting);
        }));
    return std::move(reg).result();
}

}  // namespace

// Without a telephony root only the ports are skipped; the commands of both carriers are
// registered either way.
Result<void> register_carriers(app::Dispatcher& d) {
    app::AppState& state = d.state();
    if (state.telephony) {
        app::AppState* s = &state;
        // Copied into both ports, which stay with the telephony root after this function returns.
        // It therefore captures the pointer `s` by value and asks for a client only when called.
        auto http = [s] { return s->providers->client(); };
        // The ports get just the database, the secrets and HTTP; the SIP side and the change and
        // wake callbacks go only into the account envs.
        state.telephony->set_carrier(models::NumberProvider::telnyx,
                                     tx::carrier_numbers({.db = state.db, .secrets = state.secrets, .http = http}));
        state.telephony->set_carrier(models::NumberProvider::zadarma,
                                     zd::carrier_numbers({.db = state.db, .secrets = state.secrets, .http = http}));
    }
    VT_CHECK(register_telnyx(d));
    return register_zadarma(d);
}

}  // namespace vortell::commands
