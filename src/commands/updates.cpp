/*
 * Builds the application's one shared updater, starts it and exposes it as four commands.
 * register_updates must run before on_startup, because it puts the updater in the state that
 * on_startup and the command handlers read. The updater reaches the rest of the program through
 * the callbacks in its ports: status goes out as events, and the engine's session registry decides
 * whether calls can be closed for an update.
 */
#include "commands/updates.h"

#include <filesystem>
#include <system_error>

#include "app/args.h"
#include "app/events.h"
#include "commands/commands.h"
#include "db/room.h"
#include "engine/context.h"
#include "update/config.h"
#include "update/updates.h"

namespace vortell::commands::updates {

// Does nothing while no updater is registered.
void on_startup(app::AppState& state) {
    if (state.updates) state.updates->start();
}

}  // namespace vortell::commands::updates

namespace vortell::commands {

namespace {

namespace fs = std::filesystem;
using app::CommandContext;
using app::typed;

// Dereferences without a check, relying on register_updates to fill state.updates before it
// registers the handlers.
update::Updates& of(CommandContext& ctx) { return *ctx.state.updates; }

// The callbacks hold the application state by reference, so it must outlive the updater.
std::shared_ptr<update::Updates> make_updates(app::Dispatcher& d) {
    app::AppState& state = d.state();
    update::UpdatesOptions o;
    o.version = state.options.version;
    o.packaged = update::packaged_configuration(o.version);
    o.cache_dir = state.paths.cache_dir / "updates";
    o.restart_marker = state.paths.update_restart_marker();
    o.folder.root = state.paths.install_dir();
    std::error_code ec;
    // With the error code overload a failed read gives an empty path instead of throwing.
    o.running_exe = fs::read_symlink("/proc/self/exe", ec);
    // Needs the folder root and the running executable, so both are set above.
    o.self_install = update::decide_self_install(update::package_kind(), o.folder, o.running_exe);

    update::UpdatePorts p;
    p.http = platform::http::Client::create(d.runtime().executor());
    p.blocking = &d.runtime().blocking_pool();
    p.emit = [&state](const update::UpdateStatus& s) { state.events.emit_json(app::event_names::kUpdateStatus, s.to_json()); };
    // The engine's session registry is the gate; before the engine exists no call can be live.
    p.try_close_calls = [&state]() -> std::optional<std::uint32_t> {
        if (!state.engine || !state.engine->sessions) return std::nullopt;
        const auto answer = state.engine->sessions->try_close_for_update();
        if (answer.closed) return std::nullopt;
        // An empty result means the calls are closed, so a refusal must carry a number: a busy
        // count of 0 is reported as 1, and 3 stays 3.
        return std::max<std::uint32_t>(answer.busy, 1);
    };
    p.reopen_calls = [&state] {
        if (state.engine && state.engine->sessions) state.engine->sessions->reopen();
    };
    // The package and the version it unpacks are files on the data disk (or beside it): each
    // keeps the room below which that disk reads full.
    p.room_for_file = [data = state.paths.data_dir](const fs::path& folder, std::uint64_t bytes) -> Result<void> {
        if (auto room = db::room_for_file(folder, bytes, data); !room) return fail(room.error().error());
        return {};
    };
    // The launcher path is computed here and kept by value, before the options are moved away
    // below.
    p.restart = [&state, launcher = o.folder.launcher()]() -> Result<void> {
        if (!state.hooks.restart) return fail(AppError::internal("no restart"));
        return state.hooks.restart(launcher);
    };
    return update::Updates::create(std::move(o), std::move(p), d.runtime().executor());
}

}  // namespace

Result<void> register_updates(app::Dispatcher& d) {
    app::AppState& state = d.state();
    // An updater already in the state is kept.
    if (!state.updates) state.updates = make_updates(d);
    app::Registrar reg(d);
    reg("update_status", typed([](CommandContext& ctx) -> Result<json::Ordered> { return of(ctx).status().to_json(); }));
    reg("update_check", typed([](CommandContext& ctx) -> boost::asio::awaitable<Result<json::Ordered>> {
            // This shared pointer keeps the updater alive while the coroutine is suspended.
            auto updates = ctx.state.updates;
            auto checking = updates->check(true);
            auto status = co_await std::move(checking);
            co_return status.to_json();
        }));
    reg("update_install", typed([](CommandContext& ctx) -> Result<json::Ordered> {
            auto s = of(ctx).request_install();
            if (!s) return fail(s.error());
            return s->to_json();
        }));
    reg("update_later", typed([](CommandContext& ctx) -> Result<json::Ordered> { return of(ctx).later().to_json(); }));
    return std::move(reg).result();
}

}  // namespace vortell::commands
