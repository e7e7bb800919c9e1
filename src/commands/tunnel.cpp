#include "commands/tunnel.h"

#include <chrono>
#include <optional>
#include <string>

#include "app/args.h"
#include "commands/commands.h"
#include "commands/settings.h"
#include "commands/sip.h"
#include "core/log.h"
#include "db/room.h"
#include "providers/registry.h"
#include "server/availability_monitor.h"
#include "server/local_server.h"
#include "telephony/sip/state.h"
#include "telephony/sip/ua_service.h"

namespace vortell::commands::tunnel {

namespace asio = boost::asio;

server::Telephony& telephony(app::AppState& state) { return *state.telephony; }

asio::awaitable<void> on_startup(app::AppState& state) {
    auto root = state.telephony;
    if (!root) co_return;
    // The real user agents have their own start (with the retry loop) and bounded shutdown; the
    // root's stand-in lifecycle is only for the placeholder agents.
    if (state.sip && std::dynamic_pointer_cast<telephony::sip::SipUserAgents>(state.sip->user_agents())) {
        app::AppState* s = &state;
        root->set_sip_lifecycle({.start = [s] { return sip::start_telephony(*s); },
                                 .shutdown = [s](std::chrono::milliseconds) { sip::stop_telephony(*s); }});
    }
    auto work = root->on_startup();
    auto started = co_await std::move(work);
    if (!started) log::get("app").error("pornire: telefonia a eșuat: {}", started.error().text());
}

void on_shutdown(app::AppState& state) {
    if (state.availability) state.availability->stop();
    if (auto root = state.telephony) root->on_shutdown();
}

}  // namespace vortell::commands::tunnel

namespace vortell::commands {

namespace asio = boost::asio;
using app::arg;
using app::CommandContext;
using app::typed;

Result<void> register_tunnel(app::Dispatcher& d) {
    app::AppState& state = d.state();
    if (!state.telephony) {
        server::TelephonyEnv env;
        env.db = state.db;
        env.settings = [&state] { return state.settings(); };
        env.emit = [&state](std::string_view name, const json::Ordered& payload) { state.events.emit_json(name, payload); };
        env.data_changed = [&state](models::DataEntity entity) { state.events.data_changed(entity); };
        env.sip = state.sip;
        // The provider registry's client, the one shared HTTP client of the application.
        env.http = [&state, ex = d.runtime().executor()] {
            return state.providers ? state.providers->client() : platform::http::Client::create(ex);
        };
        // Only the port our own server has bound: the tunnel and the numbers never lead to a
        // program that took the configured port.
        env.serving_port = [&state]() -> std::optional<std::uint16_t> {
            return state.local_server ? state.local_server->serving_port() : std::nullopt;
        };
        env.bin_dir = state.paths.bin_dir;
        env.executor = d.runtime().executor();
        env.blocking = &d.runtime().blocking_pool();
        // The tunnel program is a file in the data folder: it keeps the room below which the data
        // disk reads full (db/room.h).
        server::TelephonyOptions options;
        options.installer.room_for_file = [data = state.paths.data_dir](const std::filesystem::path& folder,
                                                                        std::uint64_t bytes) -> Result<void> {
            if (auto room = db::room_for_file(folder, bytes, data); !room) return fail(room.error().error());
            return {};
        };
        options.installer.room_after_file = [data = state.paths.data_dir](const std::filesystem::path& folder,
                                                                          std::uint64_t written) -> Result<void> {
            if (auto room = db::room_after_file(folder, written, data); !room) return fail(room.error().error());
            return {};
        };
        state.telephony = server::Telephony::create(std::move(env), std::move(options));
        app::SettingsListener listener;
        listener.name = "telefonie";
        listener.on_change = [](app::AppState& s, const models::Settings& old_settings,
                                const models::Settings& new_settings) -> Result<void> {
            if (s.telephony) s.telephony->on_settings_changed(old_settings, new_settings);
            return {};
        };
        listener.on_import = [](app::AppState& s, const models::Settings& old_settings,
                                const models::Settings& new_settings) -> Result<void> {
            if (s.telephony) s.telephony->follow_import(old_settings, new_settings);
            return {};
        };
        state.add_settings_listener(std::move(listener));
    }
    app::Registrar reg(d);

    reg("tunnel_status", typed([](CommandContext& ctx) -> Result<server::tunnel::TunnelStatus> {
            return tunnel::telephony(ctx.state).tunnel().status();
        }));
    reg("tunnel_start", typed([](CommandContext& ctx) { return tunnel::telephony(ctx.state).start_tunnel(); }));
    reg("tunnel_stop", typed([](CommandContext& ctx) -> Result<server::tunnel::TunnelStatus> {
            return tunnel::telephony(ctx.state).stop_tunnel();
        }));
    reg("public_url_set",
        typed(
            [](CommandContext& ctx, std::optional<std::string> url) -> asio::awaitable<Result<telephony::PublicUrlStatus>> {
                models::SettingsPatch patch;
                patch.public_url = url ? json::Patch<std::string>::set(std::move(*url)) : json::Patch<std::string>::clear();
                // Stores the address and tells the telephony root, which may stop the tunnel and
                // start a sync of its own; the sync below then reuses that one's results.
                auto applied = settings::apply(ctx.state, patch);
                if (!applied) co_return fail(std::move(applied).error());
                auto root = ctx.state.telephony;
                auto sync = root->sync_webhooks(false);
                co_return co_await std::move(sync);
            },
            arg<std::optional<std::string>>("url")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
