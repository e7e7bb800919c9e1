// The after-call commands that read: the history of an agent's runs, one run's detail, an
// agent's summary and the plain-text report; and the after-call part of a call's detail.
//
// Numbers are hidden (`Masker`) when the setting `mask_numbers` is on, in everything that reaches
// the window except the summary, which holds none. None of these commands writes.
#include "commands/after_call.h"

#include <cstdint>
#include <string>

#include "after_call/history.h"
#include "after_call/masker.h"
#include "after_call/report.h"
#include "after_call/store.h"
#include "app/args.h"
#include "commands/commands.h"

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

Result<void> register_after_call(app::Dispatcher& d) {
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
