// The end of a session, on its own task after the loop: the transport is told, the recording and
// the monitor are closed, cost, latencies and switches are worked out, the row is finished, the
// session leaves the registry, the window hears "call:ended" and "data:changed". What comes
// after (alerts, summary and verdict, post-call webhook, after-call hand-over) is the
// `after_finish` hook, skipped when the application is shutting down.
#include <algorithm>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/calls.h"
#include "engine/session.h"

namespace vortell::engine {

namespace {

spdlog::logger& logger() { return log::get("engine.session"); }

constexpr i18n::Text kFailedTitle{"Apel eșuat · {}", "Call failed · {}", "Chiamata non riuscita · {}", "Llamada fallida · {}"};
constexpr i18n::Text kUnknownError{"Eroare necunoscută", "Unknown error", "Errore sconosciuto", "Error desconocido"};

// No default case, so a compiler can warn when a status is added; the last return covers a value
// outside the enum.
std::string_view status_debug(models::CallStatus s) {
    switch (s) {
        case models::CallStatus::live: return "Live";
        case models::CallStatus::resolved: return "Resolved";
        case models::CallStatus::transferred: return "Transferred";
        case models::CallStatus::error: return "Error";
        case models::CallStatus::hangup: return "Hangup";
    }
    return "Error";
}

}  // namespace

// `end` is taken by value and lives in the coroutine's frame, while `s` is a reference that has to
// stay valid until the hook below has finished.
boost::asio::awaitable<void> finalize(Session& s, EndRecord end, bool shutting_down) {
    auto& ctx = *s.ctx();
    // Measured once, before the teardown, so the log line and the ended event agree; 61,900 ms is
    // logged as 61 s.
    const auto elapsed = s.now() - s.started();
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    logger().info("apel {}: încheiat după {} s, stare {} — motiv: {}", s.call_id(), elapsed_ms / 1000,
                  status_debug(end.status), end.reason.describe());
    s.cancel_reply();
    s.set_phase(CallPhase::ending);
    if (s.transport()) s.transport()->ended(end.status, end.message);
    std::optional<std::string> recording;
    if (auto rec = s.take_recorder()) recording = rec->finish();
    if (auto tap = s.take_tap()) tap->ended(end.status);

    const models::Settings settings = ctx.host->settings();
    db::calls::CallFinish finish;
    finish.status = end.status;
    finish.cost_usd = s.cost().total(settings.pricing);
    finish.error = end.message;
    finish.recording_path = recording;
    finish.end_reason = end.reason;

    // The `llm` chain is read without a check and so must exist; the other two may be null and
    // then add nothing.
    std::vector<providers::Switch> switches = s.chains().llm->switches();
    auto add = [&](const auto& chain) {
        if (!chain) return;
        auto more = chain->switches();
        switches.insert(switches.end(), more.begin(), more.end());
    };
    add(s.chains().stt);
    add(s.chains().tts);
    // The lists were joined chain by chain; sorting by time interleaves them. Switches at 5 s and
    // 40 s from `llm` and at 12 s from `stt` come out as 5, 12, 40.
    std::stable_sort(switches.begin(), switches.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    models::CallLatency latency = s.latencies().finish(switches, s.started());
    // Leaves the latency unset when nothing was measured and nothing switched.
    if (latency.stt_ms || latency.llm_ms || latency.tts_ms || !latency.switches.empty()) finish.latency = latency;
    finish.ended_at = util::now_ms();

    // A failure here is logged but does not stop the teardown: the session still leaves the
    // registry and the window still hears the end.
    auto stored = ctx.db->with([&](db::Conn& c) { return db::calls::finish(c, s.call_id(), finish); });
    if (!stored) logger().error("motor: nu am putut încheia apelul {}: {}", s.call_id(), stored.error().message);
    // Comes after the write because `on_shutdown` waits for the registry to empty and then touches
    // no rows.
    ctx.sessions->remove_by_call(s.call_id());
    ctx.emit(CallEndedEvent{s.call_id(), s.source(), end.status, elapsed_ms, end.message, end.reason});
    ctx.data_changed(models::DataEntity::calls, s.call_id());

    const bool phone = s.source() == models::CallSource::sip || s.source() == models::CallSource::twilio;
    if (end.status == models::CallStatus::error && phone) {
        ctx.host->notify(NotifyKind::call_failed, i18n::format(kFailedTitle, s.agent().name),
                         end.message.value_or(std::string(kUnknownError.get())));
    }
    // The hook is given the stored row, so a failed write ends here too.
    if (!stored || shutting_down || !ctx.hooks.after_finish) co_return;
    co_await ctx.hooks.after_finish(s, *stored);
    // Announced a second time because the hook may have changed the row since.
    ctx.data_changed(models::DataEntity::calls, s.call_id());
}

}  // namespace vortell::engine
