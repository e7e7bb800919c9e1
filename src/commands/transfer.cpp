// The export and import commands, and the two commands of the import safety copies.
//
// One permit: an export, an inspection or an import runs alone; a second fails at once. The file
// inspected last waits as the one pending import, named by a token, until it is imported,
// cancelled or replaced (dropping it wipes its secrets and deletes its staging folder). File work
// runs on the blocking pool and reports "transfer:progress" from there. After an import the
// running services are brought in line with the imported data: settings reloaded and their
// listeners told (language, tray, server port; the telephony follows the stored tunnel wish and
// re-points the numbers, whether or not the settings record changed), SIP user agents restarted,
// tool-server connections dropped, the knowledge base re-checked, every view told that data
// changed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/args.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "commands/test_crash.h"
#include "commands/user_files.h"
#include "core/path_text.h"
#include "core/util.h"
#include "knowledge/service.h"
#include "local_models/service.h"
#include "local_models/specs.h"
#include "mcp/manager.h"
#include "retention/backups.h"
#include "server/availability_monitor.h"
#include "telephony/sip/state.h"
#include "telephony/sip/user_agents.h"
#include "transfer/apply.h"
#include "transfer/export.h"
#include "transfer/load.h"
#include "transfer/preview.h"
#include "transfer/texts.h"

namespace vortell::commands {

namespace {

namespace asio = boost::asio;
namespace tr = transfer;
using app::arg;
using app::CommandContext;
using app::typed;

struct BackupsInfo {
    std::uint32_t count = 0;
    std::uint64_t bytes = 0;
};
constexpr auto json_record(const BackupsInfo*) {
    return json::record<BackupsInfo>("BackupsInfo", json::req("count", &BackupsInfo::count),
                                     json::req("bytes", &BackupsInfo::bytes));
}

struct PendingImport {
    std::unique_ptr<tr::Loaded> loaded;
    std::string token;
};

// The transfer commands' own state, made at registration and shared by their bodies.
struct TransferSlot {
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel_export{false};
    std::mutex pending_mu;
    std::optional<PendingImport> pending;  // GUARDED_BY(pending_mu)
    // Test mode only (VORTELL_TEST_IMPORT_CRASH_AFTER=<step>): the process is killed when an
    // import finishes that step, as a crash or a power cut would stop it there; an export's one
    // step is "export_part", its part begun beside the target.
    tr::StepHook test_crash_after;
};

// Taken without waiting; given back when it goes.
class Permit {
public:
    explicit Permit(TransferSlot& s) : slot_(s) { held_ = !slot_.busy.exchange(true); }
    ~Permit() {
        if (held_) slot_.busy.store(false);
    }
    bool held() const { return held_; }

private:
    TransferSlot& slot_;
    bool held_ = false;
};

// The pending import, taken out of the slot (`lk` holds its mutex, or it is taken here).
std::optional<PendingImport> take_pending(TransferSlot& slot, const std::lock_guard<std::mutex>&) {
    std::optional<PendingImport> out = std::move(slot.pending);
    slot.pending.reset();
    return out;
}
std::optional<PendingImport> take_pending(TransferSlot& slot) {
    std::lock_guard lk(slot.pending_mu);
    return take_pending(slot, lk);
}

// A pending import holds a whole backup's rows: freeing them and giving their memory back (see
// core/heap.h) takes a while, so it happens on the blocking pool, never on the runtime's threads.
void drop_on_pool(runtime::Runtime& rt, std::optional<PendingImport> pending) {
    if (!pending) return;
    asio::post(rt.blocking_pool(), [p = std::make_shared<std::optional<PendingImport>>(std::move(pending))] { p->reset(); });
}

AppError busy_error() { return AppError::make(ErrorCode::invalid_input, tr::texts::busy.str()); }

tr::Folders folders_of(const app::AppState& s) {
    return {s.paths.data_dir, s.paths.documents_dir, s.paths.recordings_dir};
}

tr::LocalModels models_of(app::AppState& s) {
    tr::LocalModels m;
    if (s.local_models) {
        for (const auto& mk : s.local_models->runtime().ready()) m.ready.push_back({mk.id, mk.name, mk.imported});
    }
    m.in_catalogue = [](std::string_view id) { return vortell::local_models::specs::get(id) != nullptr; };
    return m;
}

tr::Progress progress_of(app::AppState& s) {
    return [&s](std::string phase, std::optional<float> share) {
        s.events.emit("transfer:progress", tr::TransferProgressEvent{std::move(phase), share});
    };
}

template <class T>
Result<T> joined(runtime::Outcome<Result<T>> j) {
    if (!j) return fail(ErrorCode::internal, i18n::format(tr::texts::interrupted, j.error().message));
    return std::move(*j);
}

std::string new_token() {
    std::string t;
    for (char c : util::new_uuid()) {
        if (c != '-') t.push_back(c);
    }
    return t;
}

// Brings the running services in line with the imported data. Failures here never fail the
// import; each is logged.
asio::awaitable<void> restart_services(app::AppState& state, const models::Settings& before,
                                       std::vector<std::string> sip_before, std::vector<std::string> mcp_ids) {
    auto after = state.reload_settings();
    if (!after) {
        logger().error("import: setările nu au putut fi reîncărcate: {}", after.error().text());
        co_return;
    }
    if (after->language != before.language) i18n::set_app_lang(after->language);
    for (const auto& listener : state.settings_listeners()) {
        const auto& react = listener.on_import ? listener.on_import : listener.on_change;
        Result<void> r;
        try {
            r = react(state, before, *after);
        } catch (const std::exception& e) {
            r = fail(ErrorCode::internal, e.what());
        }
        if (!r) logger().warn("import: {}: {}", listener.name, r.error().text());
    }
    // SIP: agents of accounts no longer stored stop; every stored account restarts.
    auto stored = state.db->with([](db::Conn& c) {
        return c.query_all("SELECT id FROM sip_accounts ORDER BY rowid", [](const db::Row& r) { return r.text(0); });
    });
    std::vector<std::string> now = stored ? std::move(*stored) : std::vector<std::string>{};
    if (state.sip) {
        auto agents = state.sip->user_agents();
        if (agents) {
            for (const auto& id : sip_before) {
                if (std::find(now.begin(), now.end(), id) != now.end()) continue;
                auto stopping = agents->stop(id, std::chrono::seconds(4));
                co_await std::move(stopping);
            }
            for (const auto& id : now) {
                auto restarting = agents->restart(id);
                auto r = co_await std::move(restarting);
                if (!r) logger().warn("import: sip {}: {}", id, r.error().text());
            }
        }
    }
    // Tool servers: no connection made with the definitions from before survives.
    if (state.mcp) {
        auto listed = state.db->with([](db::Conn& c) {
            return c.query_all("SELECT id FROM mcp_servers", [](const db::Row& r) { return r.text(0); });
        });
        if (listed) mcp_ids.insert(mcp_ids.end(), listed->begin(), listed->end());
        std::sort(mcp_ids.begin(), mcp_ids.end());
        mcp_ids.erase(std::unique(mcp_ids.begin(), mcp_ids.end()), mcp_ids.end());
        for (const auto& id : mcp_ids) {
            auto closing = state.mcp->disconnect(id);
            co_await std::move(closing);
            state.mcp->forget(id);
        }
    }
    if (state.knowledge) state.knowledge->after_import();
    for (auto e : {models::DataEntity::settings, models::DataEntity::agents, models::DataEntity::numbers,
                   models::DataEntity::documents, models::DataEntity::providers, models::DataEntity::mcp,
                   models::DataEntity::calls}) {
        state.events.data_changed(e);
    }
    if (state.availability) state.availability->wake();
}

}  // namespace

Result<void> register_transfer(app::Dispatcher& d) {
    auto slot = std::make_shared<TransferSlot>();
    slot->test_crash_after = crash_hook_from_environment();
    app::Registrar reg(d);

    reg("transfer_estimate",
        typed([](CommandContext& ctx) -> asio::awaitable<Result<tr::TransferEstimate>> {
            app::AppState* s = &ctx.state;
            auto job = [s] { return tr::estimate(*s->db, s->secrets, folders_of(*s), models_of(*s)); };
            auto j = co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
            co_return joined(std::move(j));
        }));

    reg("transfer_export",
        typed(
            [slot](CommandContext& ctx, std::string path, tr::ExportOptions options) -> asio::awaitable<Result<tr::ExportResult>> {
                VT_CO_TRY(const auto chosen, chosen_path(path));
                Permit permit(*slot);
                if (!permit.held()) co_return fail(busy_error());
                slot->cancel_export.store(false);
                app::AppState* s = &ctx.state;
                tr::ExportRequest req;
                req.options = std::move(options);
                req.target = tr::with_extension(chosen);
                req.app_version = s->options.version;
                req.models = models_of(*s);
                req.progress = progress_of(*s);
                req.cancel = &slot->cancel_export;
                req.test_after_step = slot->test_crash_after;
                auto job = [s, req = std::move(req)]() mutable {
                    return tr::export_backup(*s->db, s->secrets, folders_of(*s), std::move(req));
                };
                auto j = co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
                co_return joined(std::move(j));
            },
            arg<std::string>("path"), arg<tr::ExportOptions>("options")));

    // Stops a running export between two pieces; nothing when none runs.
    reg("transfer_export_cancel", typed([slot](CommandContext&) -> Result<void> {
            if (slot->busy.load()) slot->cancel_export.store(true);
            return {};
        }));

    reg("transfer_peek",
        typed(
            [](CommandContext& ctx, std::string path) -> asio::awaitable<Result<tr::TransferFileInfo>> {
                auto job = [path = path_text::path(path)] { return tr::peek(path); };
                auto j = co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
                co_return joined(std::move(j));
            },
            arg<std::string>("path")));

    reg("transfer_inspect",
        typed(
            [slot](CommandContext& ctx, std::string path,
                   std::optional<std::string> password) -> asio::awaitable<Result<tr::TransferPreview>> {
                Permit permit(*slot);
                if (!permit.held()) co_return fail(busy_error());
                // The file inspected before goes first, on the pool (see `drop_on_pool`).
                std::optional<PendingImport> before = take_pending(*slot);
                app::AppState* s = &ctx.state;
                using Out = std::pair<std::unique_ptr<tr::Loaded>, tr::TransferPreview>;
                auto job = [s, path = path_text::path(path), password = std::move(password),
                            before = std::move(before)]() mutable -> Result<Out> {
                    before.reset();
                    struct Wipe {
                        std::optional<std::string>& p;
                        ~Wipe() {
                            if (p) std::fill(p->begin(), p->end(), '\0');
                        }
                    } wipe{password};
                    const std::string token = new_token();
                    const auto root = s->paths.data_dir / "import-staging";
                    std::error_code ec;
                    std::filesystem::remove_all(root, ec);
                    progress_of(*s)(tr::texts::phase_inspect.str(), std::nullopt);
                    std::optional<std::string_view> pw;
                    if (password) pw = *password;
                    auto loaded = VT_TRY(tr::load(path, pw, root / token));
                    auto p = VT_TRY(tr::preview(*s->db, s->secrets, models_of(*s), *loaded));
                    p.token = token;
                    return Out{std::move(loaded), std::move(p)};
                };
                auto j = co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
                auto out = joined(std::move(j));
                if (!out) co_return fail(std::move(out).error());
                tr::TransferPreview preview = std::move(out->second);
                {
                    std::lock_guard lk(slot->pending_mu);
                    slot->pending = PendingImport{std::move(out->first), preview.token};
                }
                co_return preview;
            },
            arg<std::string>("path"), arg<std::optional<std::string>>("password")));

    reg("transfer_import",
        typed(
            [slot](CommandContext& ctx, std::string token, tr::ImportOptions options) -> asio::awaitable<Result<tr::ImportResult>> {
                Permit permit(*slot);
                if (!permit.held()) co_return fail(busy_error());
                std::unique_ptr<tr::Loaded> loaded;
                {
                    std::lock_guard lk(slot->pending_mu);
                    if (slot->pending && slot->pending->token == token) {
                        loaded = std::move(slot->pending->loaded);
                        slot->pending.reset();
                    }
                }
                if (!loaded) co_return fail(ErrorCode::invalid_input, tr::texts::not_pending.str());
                app::AppState* s = &ctx.state;
                const models::Settings before = s->settings();
                auto sip_before = s->db->with([](db::Conn& c) {
                    return c.query_all("SELECT id FROM sip_accounts ORDER BY rowid", [](const db::Row& r) { return r.text(0); });
                });
                auto job = [s, options, loaded = std::move(loaded), crash = slot->test_crash_after]() mutable -> Result<tr::Applied> {
                    progress_of(*s)(tr::texts::phase_import.str(), std::nullopt);
                    auto r = tr::apply(*s->db, s->secrets, folders_of(*s), models_of(*s), *loaded, options, crash);
                    loaded.reset();
                    return r;
                };
                auto j = co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
                auto applied = joined(std::move(j));
                if (!applied) co_return fail(std::move(applied).error());
                progress_of(*s)(tr::texts::phase_restart.str(), std::nullopt);
                auto restarting = restart_services(*s, before, sip_before ? std::move(*sip_before) : std::vector<std::string>{},
                                                   std::move(applied->mcp_ids));
                co_await std::move(restarting);
                co_return std::move(applied->result);
            },
            arg<std::string>("token"), arg<tr::ImportOptions>("options")));

    reg("transfer_cancel", typed(
                               [slot](CommandContext& ctx, std::string token) -> Result<void> {
                                   std::optional<PendingImport> dropped;
                                   {
                                       std::lock_guard lk(slot->pending_mu);
                                       if (slot->pending && slot->pending->token == token) dropped = take_pending(*slot, lk);
                                   }
                                   drop_on_pool(ctx.rt, std::move(dropped));
                                   return {};
                               },
                               arg<std::string>("token")));

    reg("backups_info", typed([](CommandContext& ctx) -> Result<BackupsInfo> {
            const auto s = retention::backups_info(ctx.state.paths.data_dir);
            return BackupsInfo{s.count, s.bytes};
        }));
    reg("backups_delete", typed([](CommandContext& ctx) -> Result<std::uint32_t> {
            return retention::delete_backups(ctx.state.paths.data_dir);
        }));
    return std::move(reg).result();
}

}  // namespace vortell::commands
