// The end of a session, on its own task after the loop: the transport is told, the recording and
// the monitor are closed, cost, latencies and switches are worked out, the row is finished, the
// session leaves the registry, the window hears "call:ended" and "data:changed"; then the owner's
// alerts, the outcome, the summary with verdict and extracted fields, the post-call webhook and
// the hand-over to after-call processing, and a second "data:changed". That second half is
// skipped when the application is shutting down or the row could not be finished.
//
// No step fails finalisation: each failure is logged and the next step runs, so the row always
// ends finished when the database allows it. Every write goes through the call writer: on a full
// disk the end and all that follows are kept until there is room, the rest of finalisation works
// on the row as it will read, and the webhook and the hand-over wait until the call's record is
// all in the database (they read it), on the runtime, after the session is gone.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/calls.h"
#include "engine/finish/alerts.h"
#include "engine/common/log_impl.h"
#include "engine/session/session.h"
#include "engine/finish/summary.h"
#include "engine/finish/redact.h"
#include "engine/finish/webhooks.h"
#include "platform/runtime/timeout.h"
#include "providers/llm_stream.h"

namespace vortell::engine {

void Session::tell_transport(models::CallStatus status, std::optional<std::string> error) {
    if (!transport_ || std::exchange(transport_told_, true)) return;
    transport_->ended(status, std::move(error));
}

namespace {

// A recording the data disk had no room for: the call's error, and the owner's notice.
constexpr i18n::Text kRecordingLost{
    "Discul datelor a fost plin: înregistrarea apelului nu s-a putut salva.",
    "The data disk was full: the call's recording couldn't be saved.",
    "Il disco dei dati era pieno: non è stato possibile salvare la registrazione della chiamata.",
    "El disco de datos estaba lleno: no se ha podido guardar la grabación de la llamada."};
constexpr i18n::Text kRecordingLostTitle{"Înregistrare nesalvată · {}", "Recording not saved · {}",
                                         "Registrazione non salvata · {}", "Grabación no guardada · {}"};
constexpr i18n::Text kFailedTitle{"Apel eșuat · {}", "Call failed · {}", "Chiamata non riuscita · {}", "Llamada fallida · {}"};
constexpr i18n::Text kNoSummary{"Modelul nu a întors un rezumat în formatul cerut.",
                                "The model didn't return a summary in the required format.",
                                "Il modello non ha restituito un riepilogo nel formato richiesto.",
                                "El modelo no ha devuelto un resumen en el formato requerido."};
constexpr i18n::Text kSummaryLate{"Modelul nu a terminat rezumatul la timp.", "The model didn't finish the summary in time.",
                                  "Il modello non ha finito il riepilogo in tempo.",
                                  "El modelo no ha terminado el resumen a tiempo."};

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

boost::asio::awaitable<void> finish_after_row(Session& s, models::Call& call, models::CallStatus status);

// The row of a call whose end the writer keeps, as the call store will read it once written
// (`db::calls::finish`); `shown` is the end's message in the UI language of now. None when the
// row cannot be read.
std::optional<models::Call> row_as_finished(const EngineCtx& ctx, const std::string& id,
                                            const db::calls::CallFinish& end, const std::optional<std::string>& shown) {
    auto row = ctx.db->with([&](db::Conn& c) { return db::calls::get(c, id); });
    if (!row) {
        session_logger().warn("apel {}: rândul nu s-a putut citi: {}", id, row.error().message);
        return std::nullopt;
    }
    models::Call call = std::move(*row);
    call.status = end.status;
    call.ended_at = end.ended_at;
    call.duration_ms = std::max<std::int64_t>(0, end.ended_at - call.started_at);
    call.cost_usd = end.cost_usd;
    call.error = end.error ? std::optional(i18n::shown(*end.error)) : shown;
    call.latency = end.latency;
    if (end.recording_path) call.recording_path = end.recording_path;
    if (end.end_reason) call.end_reason = end.end_reason;
    return call;
}

}  // namespace

boost::asio::awaitable<void> finalize(Session& s, EndRecord end, bool shutting_down) {
    auto& ctx = *s.ctx();
    // One figure for the row and "call:ended": the row ends this long after its start.
    const std::int64_t elapsed_ms = std::max<std::int64_t>(s.elapsed_ms(), 0);
    session_logger().info("apel {}: încheiat după {} s, stare {} — motiv: {}", s.call_id(), elapsed_ms / 1000,
                  status_debug(end.status), end.reason.describe());
    // The transport, the window and the owner hear the message now, in the UI language of now;
    // the row keeps what it says.
    std::optional<std::string> message;
    if (end.message) message = end.message->str();
    s.cancel_reply();
    s.close_caller_feed();
    s.set_phase(CallPhase::ending);
    s.tell_transport(end.status, message);
    std::optional<std::string> recording;
    bool recording_lost = false;  // to a full data disk: the call and its owner are told
    if (auto rec = s.take_recorder()) {
        recording = rec->finish();
        recording_lost = !recording && rec->out_of_room();
    }
    if (recording_lost) {
        session_logger().warn("apel {}: înregistrarea s-a pierdut: discul datelor e plin", s.call_id());
    }
    if (!recording && s.recording_linked()) {
        // The file named at the start holds no audio and is gone.
        auto cleared = ctx.writer->set_recording(s.call_id(), std::nullopt);
        if (!cleared) session_logger().warn("apel {}: {}", s.call_id(), cleared.error().message);
    }
    if (auto tap = s.take_tap()) tap->ended(end.status);

    const models::Settings settings = ctx.host->settings();
    db::calls::CallFinish finish;
    finish.status = end.status;
    finish.cost_usd = s.cost().total(settings.pricing);
    if (end.message) {
        finish.error = end.message->stored();
    } else if (recording_lost) {
        finish.error = i18n::Phrase(kRecordingLost).stored();
    }
    finish.recording_path = recording;
    finish.end_reason = end.reason;

    std::vector<providers::Switch> switches = s.chains().llm->switches();
    auto add = [&](const auto& chain) {
        if (!chain) return;
        auto more = chain->switches();
        switches.insert(switches.end(), more.begin(), more.end());
    };
    for (const auto& chain : s.replaced_stt()) add(chain);
    add(s.chains().stt);
    for (const auto& chain : s.replaced_tts()) add(chain);
    add(s.chains().tts);
    std::stable_sort(switches.begin(), switches.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    models::CallLatency latency = s.latencies().finish(switches, s.started());
    if (latency.stt_ms || latency.llm_ms || latency.tts_ms || !latency.switches.empty()) finish.latency = latency;
    finish.ended_at = s.started_at_ms() + elapsed_ms;

    auto stored = ctx.writer->finish(s.call_id(), finish);
    s.set_end_handed();
    std::optional<models::Call> call;
    if (!stored) {
        session_logger().error("motor: nu am putut încheia apelul {}: {}", s.call_id(), stored.error().message);
    } else if (*stored) {
        call = std::move(**stored);
    } else {
        // Kept until the disk has room: what comes after works on the row as it will read.
        call = row_as_finished(ctx, s.call_id(), finish, message);
    }
    ctx.sessions->remove_by_call(s.call_id());
    ctx.emit(CallEndedEvent{s.call_id(), s.source(), end.status, elapsed_ms, message, end.reason});
    ctx.data_changed(models::DataEntity::calls, s.call_id());

    if (recording_lost) {
        ctx.host->notify(NotifyKind::storage, i18n::format(kRecordingLostTitle, s.agent().name),
                         std::string(kRecordingLost.get()));
    }
    const bool phone = s.source() == models::CallSource::sip || s.source() == models::CallSource::twilio;
    if (end.status == models::CallStatus::error && phone) {
        ctx.host->notify(NotifyKind::call_failed, i18n::format(kFailedTitle, s.agent().name),
                         message.value_or(unknown_error_text()));
    }
    if (phone && ctx.hooks.alerts) {
        const bool rescued = end.status == models::CallStatus::transferred &&
                             end.reason.kind == models::EndReasonKind::rescued;
        ctx.hooks.alerts(plan_alerts(s.fatal(), end.status == models::CallStatus::error, message, rescued,
                                     switches, s.agent_turns()));
    }
    if (!call || shutting_down) co_return;
    co_await finish_after_row(s, *call, end.status);
    ctx.data_changed(models::DataEntity::calls, s.call_id());
}

namespace {

// The outcome of the row and of the call in memory (which the webhook and after-call processing
// read), even when the row cannot be written.
void save_outcome(Session& s, models::Call& call, models::CallOutcome outcome, const std::optional<i18n::Phrase>& reason) {
    auto saved = s.ctx()->writer->set_outcome(s.call_id(), outcome, reason);
    if (!saved) session_logger().warn("verdict apel {}: {}", s.call_id(), saved.error().message);
    call.outcome = outcome;
    call.outcome_reason = reason ? std::optional<std::string>(reason->str()) : std::nullopt;
}

boost::asio::awaitable<Result<SummaryReply>> request_summary(Session& s, bool want_verdict) {
    auto messages = summary_request(s.history(), s.agent(), want_verdict);
    for (int attempt = 0; attempt < 2; ++attempt) {
        providers::LlmRequest request;
        request.messages = messages;
        request.temperature = 0.2f;
        request.max_tokens = 900;
        auto stream = co_await providers::chat_stream(s.chains().llm, std::move(request));
        if (!stream) co_return fail(stream.error());
        std::string text;
        for (;;) {
            auto item = co_await stream->next();
            if (!item) break;
            if (!*item) co_return fail(item->error());
            if (auto* t = std::get_if<providers::delta::Text>(&**item)) text += t->text;
        }
        if (auto parsed = parse_summary_json(text)) co_return std::move(*parsed);
        session_logger().debug("rezumat: răspuns fără JSON valid ({} caractere)", text.size());
    }
    co_return fail(AppError::make(ErrorCode::provider, i18n::Phrase(kNoSummary)));
}

boost::asio::awaitable<void> summarise(Session& s, models::Call& call, models::CallStatus status) {
    auto& ctx = *s.ctx();
    const bool want_verdict = status == models::CallStatus::resolved || status == models::CallStatus::hangup;
    // Both attempts together are bounded: a model that streams without end cannot hold the
    // call's task (and its webhook and after-call hand-over) forever.
    auto timed = co_await runtime::with_timeout(request_summary(s, want_verdict), ctx.hooks.summary_wait, ctx.clock);
    Result<SummaryReply> got = timed ? std::move(*timed)
                                     : Result<SummaryReply>(fail(AppError::make(ErrorCode::timeout, i18n::Phrase(kSummaryLate))));
    if (!got) {
        session_logger().warn("rezumat apel {}: {}", s.call_id(), got.error().message);
        co_return;
    }
    SummaryReply reply = std::move(*got);
    if (!want_verdict) {
        reply.verdict.reset();
        reply.reason.reset();
    }
    // The model's words, masked as the agent asks: kept as phrases, so each mask reads in the
    // language of whoever reads the call; the call in memory holds them in the language of now.
    auto kept = [&](const std::optional<std::string>& words) -> std::optional<i18n::Phrase> {
        if (!words) return std::nullopt;
        return s.agent().privacy.redact_sensitive ? redacted(*words) : i18n::Phrase::verbatim(*words);
    };
    const auto summary = kept(reply.summary);
    std::vector<models::ExtractedField> kept_fields = reply.extracted;
    for (std::size_t i = 0; i < kept_fields.size(); ++i) {
        const auto value = kept(reply.extracted[i].value);
        kept_fields[i].value = value->stored();
        reply.extracted[i].value = value->str();
    }
    auto stored = ctx.writer->set_summary(s.call_id(), summary ? std::optional(summary->stored()) : std::nullopt,
                                          kept_fields);
    if (!stored) session_logger().warn("rezumat: {}", stored.error().message);
    call.summary = summary ? std::optional(summary->str()) : std::nullopt;
    call.extracted = reply.extracted;
    if (reply.verdict) save_outcome(s, call, *reply.verdict, kept(reply.reason));
}

// What the post-call webhook and the hand-over to after-call processing need of a call: they may
// run after its session is gone, once what the call stored is in the database.
struct AfterRow {
    models::Call call;
    models::AgentInput agent;
    std::optional<std::string> agent_id;
    std::uint32_t caller_turns = 0;
};

boost::asio::awaitable<void> send_webhook(EngineCtx& ctx, const AfterRow& a) {
    const auto& hooks = a.agent.webhooks;
    std::vector<models::CallTurn> turns;
    if (!a.agent.privacy.no_personal_data) {
        auto read = ctx.db->with([&](db::Conn& c) { return db::calls::turns(c, a.call.id); });
        if (read) turns = std::move(*read);
    }
    const bool test = a.call.source == models::CallSource::test_voice || a.call.source == models::CallSource::test_chat;
    json::Value payload = webhooks::post_call_payload(a.call, turns, hooks.fields, test);
    models::WebhookDelivery delivery = co_await webhooks::deliver_post_call(
        ctx.secrets, ctx.providers->client(), *hooks.post_call_url, std::move(payload), a.agent_id);
    auto stored = ctx.writer->set_webhook_status(a.call.id, delivery);
    if (!stored) session_logger().warn("webhook: {}", stored.error().message);
}

boost::asio::awaitable<void> after_row(std::shared_ptr<EngineCtx> ctx, AfterRow a) {
    if (a.agent.webhooks.post_call_url) co_await send_webhook(*ctx, a);
    if (ctx->hooks.after_call) ctx->hooks.after_call(a.call, a.agent, a.caller_turns);
}

boost::asio::awaitable<void> finish_after_row(Session& s, models::Call& call, models::CallStatus status) {
    auto& ctx = *s.ctx();
    const bool spoke = s.caller_turns() > 0;
    if ((status == models::CallStatus::resolved || status == models::CallStatus::hangup) && !spoke) {
        save_outcome(s, call, models::CallOutcome::no_conversation, std::nullopt);
    }
    if (spoke && !s.agent().privacy.no_personal_data) co_await summarise(s, call, status);
    AfterRow after{call, s.agent(), s.agent_id(), s.caller_turns()};
    if (!ctx.writer->keeps(s.call_id())) {
        co_await after_row(s.ctx(), std::move(after));
        co_return;
    }
    // The webhook's transcript and after-call work read what the call stored: they start once the
    // disk took all of it, on the runtime (the writer's step only hands them on). The step holds
    // the engine weakly: the writer it waits in belongs to the engine.
    session_logger().info("apel {}: webhook-ul și prelucrarea de după apel așteaptă să se salveze apelul", s.call_id());
    // What it holds, counted against the writer's bound: the agent's long texts, the summary, and
    // about this much for the rest of the agent and the call.
    constexpr std::size_t kRest = 8192;
    std::size_t holds = kRest + call.summary.value_or("").size() + after.agent.prompt.size() + after.agent.first_message.size();
    for (const auto& p : after.agent.languages) holds += p.prompt.size() + p.first_message.size();
    ctx.writer->then(s.call_id(), holds, [weak = std::weak_ptr(s.ctx()), after = std::move(after)]() mutable {
        auto engine = weak.lock();
        if (!engine) return;
        auto ex = engine->executor;
        boost::asio::co_spawn(ex, after_row(std::move(engine), std::move(after)), boost::asio::detached);
    });
}

}  // namespace

}  // namespace vortell::engine
