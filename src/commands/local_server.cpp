/*
 * Builds the one local server kept in the application state and ties it to its surroundings:
 * status changes go out as events, the telephony object hears on which port it serves, and a saved
 * port change is passed on to it. Registration has to come before start-up, since start-up and
 * shutdown do nothing while the state holds no server. The callbacks refer to the state without
 * owning it, so the state must outlive the server.
 */
#include "commands/local_server.h"

#include "app/args.h"
#include "commands/commands.h"
#include "commands/engine.h"
#include "core/log.h"
#include "platform/runtime/runtime.h"
#include "server/local_server.h"
#include "server/telephony.h"

namespace vortell::commands::local_server {

void on_startup(app::AppState& state, std::vector<std::string> page_origins) {
    if (!state.local_server) return;
    // The allowed origins and the link to the engine are set first, so the server does not begin
    // without them.
    state.local_server->set_page_origins(std::move(page_origins));
    connect_engine_to_server(state);
    state.local_server->on_startup();
}

void on_shutdown(app::AppState& state) {
    if (state.local_server) state.local_server->stop();
}

}  // namespace vortell::commands::local_server

namespace vortell::commands {

using app::CommandContext;
using app::typed;

Result<void> register_local_server(app::Dispatcher& d) {
    app::AppState& state = d.state();
    if (!state.local_server) {
        server::LocalServerEnv env;
        env.executor = d.runtime().executor();
        // Asks the settings at the time of the call instead of fixing the port that held at
        // registration.
        env.configured_port = [&state] { return state.settings().server_port; };
        env.status_changed = [&state](const server::ServerStatus& status) {
            state.events.emit(app::event_names::kServerStatus, status);
        };
        state.local_server = server::LocalServer::create(std::move(env));
        // The tunnel and the numbers follow whether our server serves.
        state.local_server->set_serving_listener([&state](std::optional<std::uint16_t> port) {
            // Checked at each notice, because the state may hold no telephony object at that
            // moment.
            if (state.telephony) state.telephony->on_server_serving(port);
        });
        // A saved change of the port moves the server, in a task of its own.
        state.add_settings_listener(
            {"serverul local", [ex = d.runtime().executor()](app::AppState& s, const models::Settings& old_settings,
                                                             const models::Settings& new_settings) -> Result<void> {
                 auto server = s.local_server;
                 // Every kind of settings save reaches this listener; one that leaves the port as
                 // it was must not disturb the running server.
                 if (!server || old_settings.server_port == new_settings.server_port) return {};
                 runtime::spawn(ex, server->on_settings_changed(new_settings.server_port), {},
                                [](std::exception_ptr e) {
                                    // The save has already been answered by the time the move
                                    // runs, so a failure here can only be logged.
                                    if (e) log::get("server").error("server: mutarea pe alt port a eșuat");
                                });
                 return {};
             }});
    }
    return d.register_command("server_status", typed([](CommandContext& ctx) -> Result<server::ServerStatus> {
                                 return ctx.state.local_server->status();
                             }));
}

}  // namespace vortell::commands
