#include "commands/calls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <ext/stdio_filebuf.h>

#include "app/args.h"
#include "app/retention_task.h"
#include "commands/after_call.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "commands/test_crash.h"
#include "commands/user_files.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/timezone.h"
#include "core/util.h"
#include "db/agents.h"
#include "db/call_csv.h"
#include "db/calls.h"
#include "db/db.h"
#include "db/room.h"
#include "db/stats_agent.h"
#include "engine/store/call_writer.h"
#include "platform/runtime/blocking.h"
#include "retention/cleanup.h"
#include "retention/pass.h"

namespace vortell::commands::calls {

namespace fs = std::filesystem;

namespace {

constexpr i18n::Text kLiveCall{"Un apel în desfășurare nu poate fi șters.", "A call in progress can't be deleted.",
                               "Una chiamata in corso non può essere eliminata.",
                               "No se puede eliminar una llamada en curso."};
constexpr i18n::Text kDeletionStopped{"ștergerea s-a oprit: {}", "deletion stopped: {}",
                                      "l'eliminazione si è interrotta: {}", "la eliminación se ha interrumpido: {}"};
constexpr i18n::Text kDeletedPart{
    "Discul datelor ({}) a rămas fără loc în timpul ștergerii: s-au șters {} din cele {} apeluri. Fă loc pe el și "
    "șterge-le pe celelalte.",
    "The data disk ({}) ran out of room during the deletion: {} of the {} calls were deleted. Free some room on it "
    "and delete the others.",
    "Il disco dei dati ({}) ha esaurito lo spazio durante l'eliminazione: sono state eliminate {} delle {} "
    "chiamate. Libera spazio ed elimina le altre.",
    "El disco de datos ({}) se ha quedado sin espacio durante la eliminación: se han eliminado {} de las {} "
    "llamadas. Libera espacio en él y elimina las demás."};
constexpr i18n::Text kDeletionStoppedPart{
    "Ștergerea s-a oprit ({}): s-au șters {} din cele {} apeluri; celelalte au rămas.",
    "The deletion stopped ({}): {} of the {} calls were deleted; the others are still there.",
    "L'eliminazione si è interrotta ({}): sono state eliminate {} delle {} chiamate; le altre sono ancora lì.",
    "La eliminación se ha interrumpido ({}): se han eliminado {} de las {} llamadas; las demás siguen ahí."};

// The answer of a deletion whose steps stopped: the error that stopped it when nothing was
// deleted, else how many of the calls chosen were, and why the others were not.
AppError stopped_part_way(const app::AppState& state, db::calls::DeletionInSteps& steps) {
    const auto& deleted = steps.deleted;
    if (deleted.empty()) {
        if (steps.error) return std::move(*steps.error);
        return db::no_room_for_this_error(state.db->folder());
    }
    logger().warn("istoric: ștergerea s-a oprit după {} din {} apeluri: {}", deleted.ids.size(), steps.chosen,
                  steps.no_room ? "nu mai e loc pe discul datelor" : steps.error->text());
    if (steps.no_room) {
        const auto folder = path_text::text(state.db->folder().native());
        return AppError::make(ErrorCode::io, i18n::Phrase(kDeletedPart, folder, deleted.ids.size(), steps.chosen));
    }
    return AppError::make(steps.error->code,
                          i18n::Phrase(kDeletionStoppedPart, steps.error->message, deleted.ids.size(), steps.chosen));
}

// The offsets the CSV's dates are written in: the front end's offset for every call, except when
// the application's effective zone has that very offset now; then each call gets the zone's
// offset at its own start, so the calls of the other half of the year follow summer time too.
db::calls::OffsetAt csv_offsets(std::int32_t tz_offset_min) {
    auto eff = timezone::effective();
    if (eff.offset_min(util::now_ms()) == tz_offset_min) {
        return [eff](std::int64_t at) { return eff.offset_min(at); };
    }
    return [tz_offset_min](std::int64_t) { return tz_offset_min; };
}

}  // namespace

bool deletes_everything(const models::CallSelection& selection) {
    const auto* by_filter = std::get_if<models::CallSelection::Filter>(&selection.selected);
    if (by_filter == nullptr) return false;
    models::CallFilter selecting = by_filter->filter;
    selecting.page.reset();
    selecting.page_size.reset();
    return selecting == models::CallFilter{};
}

AppError deletion_stopped(std::string_view why) {
    return AppError::make(ErrorCode::internal, i18n::format(kDeletionStopped, why));
}

Result<std::uint64_t> delete_ids(app::AppState& state, const std::vector<std::string>& ids) {
    VT_CHECK(state.db->with([&](db::Conn& c) -> Result<void> {
        bool live = false;
        for (const auto& id : ids) {
            auto call = VT_TRY(db::calls::get(c, id));
            live = live || call.status == models::CallStatus::live;
        }
        if (live) return fail(AppError::invalid(kLiveCall.str()));
        return {};
    }));
    // In steps as every deletion, so that it is made on a disk that reads full too.
    retention::StepFiles files(state.paths.recordings_dir);
    auto steps = db::calls::delete_ids_in_steps(*state.db, ids, std::ref(files));
    retention::after_delete(*state.db, app::retention_folders(state), steps.deleted);
    if (steps.whole() || !steps.deleted.empty()) state.events.data_changed(models::DataEntity::calls);
    if (!steps.whole()) return fail(stopped_part_way(state, steps));
    return static_cast<std::uint64_t>(steps.deleted.ids.size());
}

Result<models::CallDeleteResult> delete_selection(app::AppState& state, const models::CallSelection& selection,
                                                  const Progress& progress, const db::calls::ChosenCalls* previewed) {
    // In steps, so that a nearly full disk has room for it: the way a user makes room in the app.
    // Each step's recordings go as it commits.
    retention::StepFiles files(state.paths.recordings_dir, progress);
    static const auto test_hold = deletion_hold_from_environment();
    auto on_step = [&](const db::calls::StepMade& step) {
        if (test_hold) test_hold();
        files(step);
    };
    auto steps = previewed != nullptr ? db::calls::delete_chosen_in_steps(*state.db, *previewed, on_step)
                                      : db::calls::delete_selection_in_steps(*state.db, selection, on_step);
    files.finish();
    auto& deleted = steps.deleted;
    retention::after_delete(*state.db, app::retention_folders(state), deleted);
    if (!steps.whole()) {
        // What the steps made stays made, its recordings removed with it; the rest is still there.
        if (!deleted.empty()) state.events.data_changed(models::DataEntity::calls);
        return fail(stopped_part_way(state, steps));
    }
    auto removed = files.removed();
    if (deletes_everything(selection)) {
        // The whole history went: recording files no call names any more (left by a crash, an
        // older version or a failed removal) go with it.
        const auto orphans = retention::sweep_orphan_recordings(*state.db, state.paths.recordings_dir);
        removed.files += orphans.files;
        removed.bytes += orphans.bytes;
    }
    if (!deleted.empty()) logger().info("istoric: {} apeluri șterse la cererea utilizatorului", deleted.ids.size());
    models::CallDeleteResult out;
    out.deleted = deleted.ids.size();
    out.live_skipped = deleted.live_skipped;
    out.recordings_removed = removed.files;
    out.bytes_freed = removed.bytes;
    return out;
}

Result<models::CallDeletePreview> delete_preview_for(app::AppState& state, const models::CallSelection& selection,
                                                     DeletePreviews& previews) {
    // In a transaction of its own, so that the figures and the calls kept for the deletion are one
    // read even should another program write meanwhile.
    auto rows = VT_TRY(state.db->tx([&](db::Conn& c) { return db::calls::delete_preview(c, selection); }));
    models::CallDeletePreview out;
    out.calls = rows.calls;
    out.tests = rows.tests;
    out.people = rows.people;
    out.live_skipped = rows.live_skipped;
    // Every file the deletion would remove, by its own rules: all the recordings of each call,
    // and only those inside the recordings folder.
    const auto found = retention::find_recordings(state.paths.recordings_dir, rows.rows);
    out.recordings = found.calls;
    out.recording_bytes = found.bytes;
    out.token = previews.keep(selection, std::move(rows.chosen));
    return out;
}

Result<std::uint64_t> export_csv(app::AppState& state, const models::CallFilter& filter, const std::string& path,
                                 std::int32_t tz_offset_min) {
    const auto target = VT_TRY(chosen_path(path));
    const auto settings = state.settings();
    auto rows = VT_TRY(state.db->with([&](db::Conn& c) { return db::calls::list_all_with_caller_totals(c, filter); }));
    for (auto& r : rows) r.call = for_ui(std::move(r.call), settings);
    // Callers' numbers: the file is the owner's alone (0600), exactly where the dialog said; it is
    // written beside it and put in its place once whole.
    auto replacement = VT_TRY(replace_chosen(target));
    // Its size is known only once written: on the data disk, one that would leave the disk under
    // the mark where it reads full is refused at once if the disk is there already, else once
    // written, its part dropped (db/room.h).
    const auto folder = replacement.target().parent_path();
    if (auto room = db::room_for_file(folder, 0, state.paths.data_dir); !room) return fail(room.error().error());
    // Test mode only: a kill while the part is beside the target.
    if (static const auto crash = crash_hook_from_environment(); crash) crash("export_part");
    {
        // One 8 KiB buffer over a second descriptor of the part, which the stream closes.
        const int fd = ::dup(replacement.fd());
        if (fd < 0) return fail(AppError::io(std::strerror(errno)));
        __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::out | std::ios::binary, 8192);
        std::ostream out(&file);
        VT_CHECK(db::calls::write_csv(out, rows, csv_offsets(tz_offset_min)));
    }
    struct stat part {};
    if (::fstat(replacement.fd(), &part) != 0) return fail(AppError::io(std::strerror(errno)));
    if (auto room = db::room_after_file(folder, static_cast<std::uint64_t>(part.st_size), state.paths.data_dir); !room) {
        logger().warn("istoric: lista apelurilor ({} KiB) a lăsat discul datelor sub pragul de plin; nu se păstrează",
                      part.st_size >> 10);
        return fail(room.error().error());
    }
    VT_CHECK(commit_chosen(replacement));
    return static_cast<std::uint64_t>(rows.size());
}

}  // namespace vortell::commands::calls

namespace vortell::commands {

namespace asio = boost::asio;
using app::arg;
using app::CommandContext;
using app::typed;
using calls::for_ui;
using models::CallFilter;

namespace {

// A call whose end waits in memory for room on the data disk reads as it ended, not as live.
models::Call shown(const app::AppState& state, models::Call call) {
    if (state.call_writer) state.call_writer->show_kept_end(call);
    return call;
}

}  // namespace

Result<void> register_calls(app::Dispatcher& d) {
    app::Registrar reg(d);

    reg("call_list", typed(
                         [](CommandContext& ctx, CallFilter filter) -> Result<models::Page<models::Call>> {
                             const auto s = ctx.state.settings();
                             auto page = VT_TRY(ctx.state.db->with([&](db::Conn& c) { return db::calls::list(c, filter); }));
                             for (auto& call : page.items) call = for_ui(shown(ctx.state, std::move(call)), s);
                             return page;
                         },
                         arg<CallFilter>("filter")));
    reg("call_get", typed(
                        [](CommandContext& ctx, std::string id) -> Result<db::calls::Detail> {
                            const auto s = ctx.state.settings();
                            auto detail = VT_TRY(ctx.state.db->with(
                                [&](db::Conn& c) { return db::calls::detail(c, id, after_call_detail_hooks(s.mask_numbers)); }));
                            detail.call = for_ui(shown(ctx.state, std::move(detail.call)), s);
                            return detail;
                        },
                        arg<std::string>("id")));
    reg("call_groups", typed(
                           [](CommandContext& ctx, CallFilter filter, models::CallerSort sort) -> Result<models::CallerGroupPage> {
                               const auto s = ctx.state.settings();
                               auto page = VT_TRY(ctx.state.db->with([&](db::Conn& c) {
                                   return db::calls::groups(c, filter, sort == models::CallerSort::calls);
                               }));
                               for (auto& g : page.items) g.last = for_ui(shown(ctx.state, std::move(g.last)), s);
                               return page;
                           },
                           arg<CallFilter>("filter"), arg<models::CallerSort>("sort")));
    reg("call_caller_history",
        typed(
            [](CommandContext& ctx, std::string call_id, std::optional<CallFilter> filter,
               std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size) -> Result<models::CallerHistory> {
                const auto s = ctx.state.settings();
                auto h = VT_TRY(ctx.state.db->with(
                    [&](db::Conn& c) { return db::calls::caller_history(c, call_id, filter, page, page_size); }));
                if (s.mask_numbers && h.number) h.number = util::mask_phone(*h.number);
                for (auto& call : h.calls.items) call = for_ui(shown(ctx.state, std::move(call)), s);
                return h;
            },
            arg<std::string>("call_id"), arg<std::optional<CallFilter>>("filter"),
            arg<std::optional<std::uint32_t>>("page"), arg<std::optional<std::uint32_t>>("page_size")));
    reg("call_caller_info", typed(
                                [](CommandContext& ctx, std::vector<std::string> ids) {
                                    return ctx.state.db->with([&](db::Conn& c) { return db::calls::caller_info(c, ids); });
                                },
                                arg<std::vector<std::string>>("ids")));
    reg("call_reveal_number", typed(
                                  [](CommandContext& ctx, std::string id) -> Result<std::optional<std::string>> {
                                      auto call = VT_TRY(ctx.state.db->with([&](db::Conn& c) { return db::calls::get(c, id); }));
                                      return call.from_number;
                                  },
                                  arg<std::string>("id")));

    reg("call_delete", typed([](CommandContext& ctx, std::vector<std::string> ids) { return calls::delete_ids(ctx.state, ids); },
                             arg<std::vector<std::string>>("ids")));
    // What each preview chose, kept for the deletion that names it.
    auto previews = std::make_shared<calls::DeletePreviews>();
    reg("call_delete_preview",
        typed(
            [previews](CommandContext& ctx, models::CallSelection selection)
                -> asio::awaitable<Result<models::CallDeletePreview>> {
                // Off the runtime: it reads every chosen call and looks at each recording on disk.
                auto job = [state = &ctx.state, previews, selection = std::move(selection)]() {
                    return calls::delete_preview_for(*state, selection, *previews);
                };
                auto joined = co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
                if (!joined) co_return fail(AppError::internal(joined.error().message));
                co_return std::move(*joined);
            },
            arg<models::CallSelection>("selection")));
    reg("call_delete_where",
        typed(
            [previews](CommandContext& ctx, models::CallSelection selection,
                       std::optional<std::string> preview) -> asio::awaitable<Result<models::CallDeleteResult>> {
                app::AppState* state = &ctx.state;
                // With a preview's token, exactly the calls it counted; a token that is not kept
                // deletes nothing.
                std::optional<db::calls::ChosenCalls> previewed;
                if (preview) {
                    auto taken = previews->take(*preview, selection);
                    if (!taken) {
                        logger().info("istoric: ștergere refuzată, fără să se fi șters ceva: {}",
                                      taken.error().code == ErrorCode::conflict
                                          ? "numărătoarea ei nu mai e păstrată"
                                          : "numărătoarea ei e a altei selecții");
                        co_return fail(std::move(taken).error());
                    }
                    previewed = std::move(*taken);
                }
                auto job = [state, selection = std::move(selection), previewed = std::move(previewed)]() {
                    // The instant of the last progress event: reports closer than 100 ms to it are
                    // dropped, except the last one (done == total).
                    auto last = std::chrono::steady_clock::now();
                    calls::Progress progress = [state, &last](std::uint64_t done, std::uint64_t total) {
                        const auto now = std::chrono::steady_clock::now();
                        if (done != total && now - last < std::chrono::milliseconds(100)) return;
                        last = now;
                        state->events.emit(app::event_names::kCallsDeleteProgress,
                                           models::CallDeleteProgressEvent{done, total});
                    };
                    return calls::delete_selection(*state, selection, progress, previewed ? &*previewed : nullptr);
                };
                auto joined = co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
                if (!joined) co_return fail(calls::deletion_stopped(joined.error().message));
                if (*joined) ctx.state.events.data_changed(models::DataEntity::calls);
                co_return std::move(*joined);
            },
            arg<models::CallSelection>("selection"), arg<std::optional<std::string>>("preview")));
    reg("call_test_discard",
        typed(
            [](CommandContext& ctx, std::vector<std::string> ids) -> Result<std::uint64_t> {
                const auto n = VT_TRY(retention::discard_tests(*ctx.state.db, ctx.state.settings(),
                                                               app::retention_folders(ctx.state), ids));
                if (n > 0) ctx.state.events.data_changed(models::DataEntity::calls);
                return n;
            },
            arg<std::vector<std::string>>("ids")));

    reg("call_export_csv", typed(
                               [](CommandContext& ctx, CallFilter filter, std::string path, std::int32_t tz_offset_min) {
                                   return calls::export_csv(ctx.state, filter, path, tz_offset_min);
                               },
                               arg<CallFilter>("filter"), arg<std::string>("path"), arg<std::int32_t>("tz_offset_min")));
    reg("agent_stats",
        typed(
            [](CommandContext& ctx, std::string agent_id, models::StatsPeriod period) -> Result<models::AgentStats> {
                const auto s = ctx.state.settings();
                return ctx.state.db->with([&](db::Conn& c) -> Result<models::AgentStats> {
                    auto agent = VT_TRY(db::agents::get(c, agent_id));
                    auto stats = VT_TRY(db::agent_stats::agent_stats(c, agent_id, period, timezone::effective(), util::now_ms()));
                    const std::uint32_t days = agent.input.privacy.retention_days.value_or(s.retention_days);
                    if (days == 0) stats.retention_days.reset();
                    else stats.retention_days = days;
                    return stats;
                });
            },
            arg<std::string>("agent_id"), arg<models::StatsPeriod>("period")));
    reg("dashboard_stats", typed(
                               [](CommandContext& ctx, std::int64_t day_start_ms, std::int64_t month_start_ms) {
                                   return ctx.state.db->with([&](db::Conn& c) {
                                       return db::calls::dashboard_stats(c, day_start_ms, month_start_ms);
                                   });
                               },
                               arg<std::int64_t>("day_start_ms"), arg<std::int64_t>("month_start_ms")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
