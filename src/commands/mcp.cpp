/*
 * Joins the tool-server manager, the database and the secrets vault behind the commands that list,
 * save, delete, test and refresh tool servers, and offers their tools to the call engine. The
 * database holds each server's row and the manager its live connection; the answers sent to the
 * screen merge the two. A save passes through the confirmation of local commands, then the vault,
 * then the row, and undoes its earlier steps when a later one fails. Registration creates the
 * manager that start-up, shutdown and restart work on.
 */
#include "commands/mcp.h"

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/args.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "core/util.h"
#include "mcp/exposure.h"

namespace vortell::commands {

namespace {

using app::arg;
using app::CommandContext;
using app::typed;
namespace store = mcp::store;

// Merges three sources: the stored row, the manager's live state and the map of which agents use
// which server. It changes nothing in any of them.
mcp::McpServer to_view(const mcp::McpManager& manager, const store::ServerRow& row, const store::UseMap& usage) {
    mcp::McpServer v;
    v.id = row.id;
    v.prefix = row.prefix;
    v.config = row.config;
    auto live = manager.live_tools(row.id);
    // Tools reported by a live connection win over the stored list, which serves while the manager
    // has none for this server.
    v.tools = live ? std::move(*live) : row.tools;
    v.tools_at = row.tools_at;
    // A disabled server reads as disabled whatever the manager still remembers about its last
    // connection.
    v.status = row.config.enabled ? manager.status(row.id) : mcp::McpServerStatus{mcp::McpConnState::disabled};
    if (auto it = usage.find(row.id); it != usage.end()) v.used_by = it->second;
    v.created_at = row.created_at;
    v.updated_at = row.updated_at;
    return v;
}

// Reads the row again from the database, so callers that have just written get what was stored and
// not what they sent.
Result<mcp::McpServer> view(app::AppState& state, const std::string& id) {
    auto [row, usage] = VT_TRY(store::get_with_usage(*state.db, id));
    return to_view(*state.mcp, row, usage);
}

// Rows and usage come from one store call, so the number of queries made here does not grow with
// the number of servers.
Result<std::vector<mcp::McpServer>> list_views(app::AppState& state) {
    auto [rows, usage] = VT_TRY(store::list_with_usage(*state.db));
    std::vector<mcp::McpServer> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(to_view(*state.mcp, row, usage));
    return out;
}

// Whether running this configuration needs the owner's confirmation: a local command that is new
// or changed (command, arguments, folder, or no stdio before), or that was never confirmed on
// this computer (changed outside the editor, imported).
bool needs_confirmation(mcp::McpManager& manager, const mcp::McpServerConfig* stored, const mcp::McpServerConfig& c) {
    // Other transports start no command on this computer, so they are let through without a
    // question.
    if (c.transport != mcp::McpTransport::stdio) return false;
    // Example: a stored command with the arguments [a] that is saved with [a, b] counts as
    // changed, while switching only the enabled flag does not. Comparing the transport matters
    // too: a server that had another one before has no earlier command to rely on.
    const bool changed = !stored || stored->transport != mcp::McpTransport::stdio || stored->command != c.command ||
                         stored->args != c.args || stored->cwd != c.cwd;
    return changed || !manager.confirmed().contains(c);
}

// What a save hands to its command: the fresh view, and whether an existing configuration was
// altered, which decides if the open connection must be dropped.
struct Saved {
    mcp::McpServer view;
    bool changed = false;
};

// Without an id it inserts a new server, with one it updates the stored row. It only stores:
// closing the old connection and announcing the change are left to the command that calls it.
Result<Saved> save(app::AppState& state, std::optional<std::string> id, mcp::McpServerConfig input, bool confirm) {
    // Normalizing comes first, so the comparison, the confirmation and the row all work on the
    // same form of the configuration.
    auto config = VT_TRY(store::normalize(std::move(input)));
    std::optional<store::ServerRow> stored;
    if (id) stored = VT_TRY(store::get(*state.db, *id));
    const mcp::McpServerConfig* previous = stored ? &stored->config : nullptr;
    // Nothing has been written up to here, so the owner can be asked and the same save sent again
    // with the confirmation.
    if (needs_confirmation(*state.mcp, previous, config) && !confirm) return fail(mcp::confirmation_error(config));
    // A new server gets its id before its row exists, because its secrets are stored under that id
    // first.
    const std::string server_id = id ? *id : util::new_uuid();
    // The owner's confirmation of a local command and the server's row: both or neither. The
    // confirmation comes first, before the vault changes (a row kept as it was after that could
    // name secrets that are gone), and never inside the database's transaction: its file is one of
    // the user's configuration folder, which may be slow or hold a pipe, and the database's lock
    // is every call's.
    const bool confirming = config.transport == mcp::McpTransport::stdio && confirm;
    // False when this command was confirmed earlier; a failed save then leaves that older
    // confirmation alone.
    const bool added = confirming && VT_TRY(state.mcp->confirmed().add(config));
    // A save that fails after it takes a confirmation it added back: a failed save leaves no row
    // behind for the next try to add another one to, and confirms nothing.
    auto failed = [&](AppError error) -> Result<Saved> {
        if (added) {
            if (auto back = state.mcp->confirmed().withdraw(config); !back) {
                logger().warn("mcp {}: confirmarea comenzii serverului nesalvat a rămas: {}", server_id,
                              code_name(back.error().code));
            }
        }
        // The caller gets the error that stopped the save, even if withdrawing the confirmation
        // failed as well.
        return fail(std::move(error));
    };
    if (auto kept = store::persist_secrets(state.secrets, server_id, previous, config); !kept) {
        return failed(std::move(kept).error());
    }
    // Stays false for a new server, which has no earlier connection running on old settings.
    bool changed = false;
    if (stored) {
        changed = !(config == stored->config);
        if (auto updated = store::update_config(*state.db, server_id, config); !updated) {
            return failed(std::move(updated).error());
        }
    } else if (auto inserted = store::insert(*state.db, server_id, config); !inserted) {
        // Nobody can ever reach the secrets of a server that was not stored: they go too.
        if (auto gone = store::delete_secrets(state.secrets, server_id, config); !gone) {
            logger().warn("mcp {}: secretele serverului nesalvat au rămas în seif: {}", server_id,
                          code_name(gone.error().code));
        }
        return failed(std::move(inserted).error());
    }
    return Saved{VT_TRY(view(state, server_id)), changed};
}

}  // namespace

void use_tool_servers(engine::EngineHooks& hooks, std::shared_ptr<mcp::McpManager> manager) {
    // The closures share ownership of the manager, so it lives as long as any engine hooks that
    // can still call it.
    hooks.extend_toolset = [manager](const std::vector<models::AgentMcpServer>& servers, engine::tools::ToolSet& set) {
        mcp::extend_toolset_with(*manager, servers, mcp::ToolOffer{set.specs, set.mcp_tools});
    };
    hooks.call_tool_server = [manager](const engine::tools::McpToolRef& ref, json::Value arguments)
        -> boost::asio::awaitable<engine::EngineHooks::ToolServerAnswer> {
        auto calling = manager->call_answer(ref, std::move(arguments));
        auto answer = co_await std::move(calling);
        // Carries over two texts, one for what is said and one for the model, with the success
        // flag beside them.
        co_return engine::EngineHooks::ToolServerAnswer{std::move(answer.said), std::move(answer.for_model), answer.ok};
    };
}

namespace mcp_servers {

boost::asio::awaitable<void> on_startup(app::AppState& state) {
    if (!state.mcp) co_return;
    app::AppState* s = &state;
    state.mcp->set_emitter([s](const mcp::McpStatusEvent& e) { s->events.emit(app::event_names::kMcpStatus, e); });
    co_return;
}

// Blocks the calling thread while the manager closes down on its own executor, so it must not be
// called from the only thread that runs that executor. After six seconds the wait ends, finished
// or not, and the application goes on closing.
void on_shutdown(app::AppState& state) {
    auto manager = state.mcp;
    if (!manager) return;
    auto done = boost::asio::co_spawn(manager->executor(), manager->shutdown(), boost::asio::use_future);
    done.wait_for(std::chrono::seconds(6));
}

// Takes the caller's ids and adds those now in the database, so servers whose rows have since
// disappeared are disconnected and forgotten too.
boost::asio::awaitable<void> restart(app::AppState& state, std::vector<std::string> ids) {
    if (!state.mcp) co_return;
    // If the rows cannot be read, the ids given by the caller are still handled.
    if (auto rows = store::list(*state.db)) {
        for (const auto& r : *rows) ids.push_back(r.id);
    }
    // `std::unique` drops only neighbouring duplicates, hence the sort. With [b, a] given and [a,
    // c] stored, the list becomes [a, b, c] and each server is handled once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const auto& id : ids) {
        co_await state.mcp->disconnect(id);
        state.mcp->forget(id);
    }
}

}  // namespace mcp_servers

Result<void> register_mcp(app::Dispatcher& d) {
    auto& state = d.state();
    if (!state.mcp) {
        mcp::ManagerOptions options;
        options.executor = d.runtime().executor();
        // A plain pointer: the runtime that owns the pool has to outlive the manager's use of it.
        options.blocking = &d.runtime().blocking_pool();
        // The user's configuration folder, beside the autostart entries (outside data and backups).
        if (!state.options.autostart.dir.empty()) {
            // Example: an autostart folder config/autostart gives
            // config/vortell/confirmed-commands. Without an autostart folder the option keeps its
            // default.
            options.confirmed_file = state.options.autostart.dir.parent_path() / "vortell" / "confirmed-commands";
        }
        state.mcp = mcp::McpManager::create(state.db, state.secrets, std::move(options));
        // Statuses are announced from the first command on (start-up installs the same emitter).
        app::AppState* s = &state;
        state.mcp->set_emitter([s](const mcp::McpStatusEvent& e) { s->events.emit(app::event_names::kMcpStatus, e); });
    }
    // Queued as a step that the engine's hooks pass through; it captures the manager itself, not
    // the state.
    state.hooks.engine_hooks.push_back(
        [manager = state.mcp](engine::EngineHooks& hooks) { use_tool_servers(hooks, manager); });

    app::Registrar reg(d);
    reg("mcp_server_list", typed([](CommandContext& ctx) { return list_views(ctx.state); }));
    reg("mcp_server_save",
        typed(
            [](CommandContext& ctx, std::optional<std::string> id, mcp::McpServerConfig input,
               bool confirm) -> boost::asio::awaitable<Result<mcp::McpServer>> {
                auto saved = save(ctx.state, std::move(id), std::move(input), confirm);
                if (!saved) co_return fail(std::move(saved.error()));
                const std::string sid = saved->view.id;
                // A changed or disabled server must not go on with a connection opened under its
                // old configuration. Saving an enabled server unchanged leaves its connection
                // running.
                if (saved->changed || !saved->view.config.enabled) co_await ctx.state.mcp->disconnect(sid);
                ctx.state.events.data_changed(models::DataEntity::mcp, sid);
                // The view is built again after the disconnect, since the one made inside the save
                // may show the status from before it.
                co_return view(ctx.state, sid);
            },
            arg<std::optional<std::string>>("id"), arg<mcp::McpServerConfig>("input"), arg<bool>("confirm_command")));
    reg("mcp_server_delete",
        typed(
            [](CommandContext& ctx, std::string id) -> boost::asio::awaitable<Result<void>> {
                // Read before the deletion, because the configuration in this row is needed
                // afterwards to find the server's secrets.
                auto row = store::get(*ctx.state.db, id);
                if (!row) co_return fail(std::move(row.error()));
                co_await ctx.state.mcp->disconnect(id);
                auto agents = store::delete_server(*ctx.state.db, id);
                if (!agents) co_return fail(std::move(agents.error()));
                if (auto gone = store::delete_secrets(ctx.state.secrets, id, row->config); !gone) {
                    co_return fail(std::move(gone.error()));
                }
                ctx.state.mcp->forget(id);
                ctx.state.events.data_changed(models::DataEntity::mcp, id);
                // Agents are announced only if the deletion touched some, which spares their
                // screens a needless reload.
                if (!agents->empty()) ctx.state.events.data_changed(models::DataEntity::agents);
                co_return Result<void>{};
            },
            arg<std::string>("id")));
    reg("mcp_server_test",
        typed(
            [](CommandContext& ctx, std::optional<std::string> id, mcp::McpServerConfig input,
               bool confirm) -> boost::asio::awaitable<Result<mcp::McpTestResult>> {
                auto config = store::normalize(std::move(input));
                if (!config) co_return fail(std::move(config.error()));
                std::optional<store::ServerRow> stored;
                if (id) {
                    auto row = store::get(*ctx.state.db, *id);
                    if (!row) co_return fail(std::move(row.error()));
                    stored = std::move(*row);
                }
                // The draft is held against the stored row when there is one, so testing an
                // unchanged, already confirmed command does not ask again.
                if (needs_confirmation(*ctx.state.mcp, stored ? &stored->config : nullptr, *config)) {
                    if (!confirm) co_return fail(mcp::confirmation_error(*config));
                    // The confirmation has to be on file before the test starts the command; if it
                    // cannot be stored, the test does not run.
                    if (auto kept = ctx.state.mcp->confirmed().add(*config); !kept) co_return fail(std::move(kept.error()));
                }
                auto testing = ctx.state.mcp->test(std::move(id), std::move(*config));
                co_return co_await std::move(testing);
            },
            arg<std::optional<std::string>>("id"), arg<mcp::McpServerConfig>("input"), arg<bool>("confirm_command")));
    reg("mcp_server_refresh",
        typed(
            [](CommandContext& ctx, std::string id) -> boost::asio::awaitable<Result<mcp::McpServer>> {
                // Dropping the connection first makes the refresh ask the server anew instead of
                // going through the old link.
                co_await ctx.state.mcp->disconnect(id);
                auto refreshed = co_await ctx.state.mcp->refresh(id, true);
                if (!refreshed) co_return fail(std::move(refreshed.error()));
                ctx.state.events.data_changed(models::DataEntity::mcp, id);
                co_return view(ctx.state, id);
            },
            arg<std::string>("id")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
