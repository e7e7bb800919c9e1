// The after-call commands that read: the history of an agent's runs, one run's detail, an
// agent's summary and the plain-text report; the after-call part of a call's detail; and caller
// memory installed in the engine's seam.
//
// Numbers are hidden (`Masker`) when the setting `mask_numbers` is on, in everything that reaches
// the window except the summary, which holds none. None of these commands writes.
#include "commands/after_call.h"

#include <cstdint>
#include <string>

#include "after_call/caller_memory.h"
#include "after_call/history.h"
#include "after_call/masker.h"
#include "after_call/report.h"
#include "after_call/store.h"
#include "app/args.h"
#include "commands/commands.h"
#include "engine/context.h"
#include "models/language_profile.h"

namespace vortell::commands {

namespace ac = after_call;
using app::arg;
using app::CommandContext;
using app::typed;

db::calls::DetailHooks after_call_detail_hooks() {
    db::calls::DetailHooks hooks;
    hooks.view = [](db::Conn& conn, std::string_view call_id) -> Result<std::optional<json::Ordered>> {
        auto run = VT_TRY(ac::store::view(conn, call_id));
        if (!run) return std::optional<json::Ordered>{};
        return std::optional<json::Ordered>(json::to_ordered(*run));
    };
    return hooks;
}

void use_caller_memory(engine::EngineHooks& hooks, db::DbPtr db) {
    hooks.caller_memory = [db = std::move(db)](const engine::CallerMemoryQuery& q)
        -> Result<std::optional<engine::CallerMemory>> {
        const ac::caller_memory::Caller caller{q.agent_id, q.caller, q.source, q.call_id};
        auto remembered = VT_TRY(ac::caller_memory::remember(*db, q.agent.advanced.caller_memory, caller, q.now_ms,
                                                             models::core_language_index(q.agent.language)));
        if (!remembered) return std::optional<engine::CallerMemory>{};
        engine::CallerMemory memory;
        memory.block = std::move(remembered->block);
        memory.lines = std::move(remembered->ids);
        memory.note = std::move(remembered->note);
        memory.block_in = [in = std::move(remembered->block_in)](models::AgentLanguage lang) {
            return in(models::core_language_index(lang));
        };
        return std::optional<engine::CallerMemory>(std::move(memory));
    };
}

Result<void> register_after_call(app::Dispatcher& d) {
    auto& state = d.state();
    state.hooks.engine_hooks.push_back([db = state.db](engine::EngineHooks& hooks) { use_caller_memory(hooks, db); });
    app::Registrar reg(d);
    reg("after_call_history",
        typed(
            [](CommandContext& ctx, ac::AfterCallHistoryQuery query) -> Result<ac::AfterCallHistoryPage> {
                const bool mask = ctx.state.settings().mask_numbers;
                return ctx.state.db->with([&](db::Conn& c) { return ac::history::history_page(c, query, mask); });
            },
            arg<ac::AfterCallHistoryQuery>("query")));
    reg("after_call_run",
        typed(
            [](CommandContext& ctx, std::string call_id, std::uint32_t run) -> Result<ac::AfterCallRunDetail> {
                const bool mask = ctx.state.settings().mask_numbers;
                return ctx.state.db->with([&](db::Conn& c) -> Result<ac::AfterCallRunDetail> {
                    auto detail = VT_TRY(ac::history::detail(c, call_id, run));
                    if (mask) VT_TRY(ac::Masker::for_call(c, call_id)).detail(detail);
                    return detail;
                });
            },
            arg<std::string>("call_id"), arg<std::uint32_t>("run")));
    reg("after_call_summary",
        typed(
            [](CommandContext& ctx, std::string agent_id) -> Result<ac::AfterCallSummary> {
                return ctx.state.db->with([&](db::Conn& c) { return ac::history::summary(c, agent_id); });
            },
            arg<std::string>("agent_id")));
    reg("after_call_copy_text",
        typed(
            [](CommandContext&, ac::AfterCallRunDetail detail, std::int32_t tz_offset_min) -> Result<std::string> {
                return ac::history::copy_text(detail, tz_offset_min);
            },
            arg<ac::AfterCallRunDetail>("detail"), arg<std::int32_t>("tz_offset_min")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
