// Starting a session: languages, provider chains, the live call row, registration, the
// announcement, recording, voice-activity detection, the typing sound and the monitor tap; then
// the session task on a strand of its own, whose first step is `Session::prepare` (the agent's
// texts rendered for this call, the call's clock, the caller's memory).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/timezone.h"
#include "core/util.h"
#include "db/calls.h"
#include "engine/audio/silero.h"
#include "engine/audio/silero_batch.h"
#include "engine/common/log_impl.h"
#include "engine/session/session.h"
#include "engine/prompt/template.h"
#include "languages/profiles.h"
#include "languages/voice_shelf.h"
#include "models/call_view.h"
#include "platform/runtime/timeout.h"
#include "providers/defaults.h"

namespace vortell::engine {

namespace asio = boost::asio;
using models::AgentLanguage;
using models::CallSource;
using models::PipelineStage;

namespace {

constexpr i18n::Text kNewCallTitle{"Apel nou · {}", "New call · {}", "Nuova chiamata · {}", "Nueva llamada · {}"};
constexpr i18n::Text kHiddenNumber{"număr ascuns", "hidden number", "numero nascosto", "número oculto"};
constexpr std::string_view kMemoryTool = "memorie_apelant";

// The error stored for a call whose start broke once its row was written; the fault itself goes
// to the log.
constexpr i18n::Text kStartBroke{"Eroare internă: apelul nu a putut porni.", "Internal error: the call couldn't start.",
                                 "Errore interna: non è stato possibile avviare la chiamata.",
                                 "Error interno: no se ha podido iniciar la llamada."};

bool is_phone(CallSource s) { return s == CallSource::sip || s == CallSource::twilio; }

// A start that broke (`fault`) after the call's row was written: the row ends at once as an
// error (kept in every UI language) rather than staying live until the next start, the handle
// leaves the registry (the updater would wait for it for ever), and a window that was told of
// the call hears that it ended. Each step is tried whatever became of the one before; nothing
// here throws. The error the start then returns carries the same text.
AppError abandon_start(const EngineCtx& ctx, const models::Call& call, bool announced, std::string_view fault) {
    const i18n::Phrase said(kStartBroke);
    const std::string text = said.str();
    auto step = [&](std::string_view what, auto&& run) {
        try {
            run();
        } catch (const std::exception& e) {
            session_logger().error("apel {}: {} după pornirea eșuată: {}", call.id, what, e.what());
        } catch (...) {
            session_logger().error("apel {}: {} după pornirea eșuată: eroare necunoscută", call.id, what);
        }
    };
    session_logger().error("apel {}: pornirea sesiunii a eșuat după scrierea apelului: {}", call.id, fault);
    const auto reason = models::CallEndReason::with(models::EndReasonKind::error, said);
    step("încheierea rândului", [&] {
        db::calls::CallFinish finish;
        finish.status = models::CallStatus::error;
        finish.ended_at = util::now_ms();
        finish.error = said.stored();
        finish.end_reason = reason;
        std::error_code ec;
        const bool recorded = std::filesystem::exists(ctx.paths.recordings / (call.id + ".wav"), ec);
        // A recording named at the start that never got a file is not the call's.
        if (!recorded) {
            auto cleared = ctx.writer->set_recording(call.id, std::nullopt);
            if (!cleared) session_logger().warn("apel {}: {}", call.id, cleared.error().message);
        }
        auto done = ctx.writer->finish(call.id, finish);
        if (!done) session_logger().error("motor: nu am putut încheia apelul {}: {}", call.id, done.error().message);
    });
    step("registrul", [&] { ctx.sessions->remove_by_call(call.id); });
    if (announced) {
        step("anunțul", [&] {
            const std::int64_t elapsed = std::max<std::int64_t>(util::now_ms() - call.started_at, 0);
            ctx.emit(CallEndedEvent{call.id, call.source, models::CallStatus::error, elapsed, text, reason});
            ctx.data_changed(models::DataEntity::calls, call.id);
        });
    }
    return AppError::make(ErrorCode::internal, said);
}

Result<PreparedSession> register_session(const std::shared_ptr<EngineCtx>& ctx, SessionSpec spec,
                                         Session::Chains chains, const models::Call& written, bool& announced);

std::string fault_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "excepție necunoscută";
    }
}

// A chain error with the fix hint the stage logic knows, when it knows one.
AppError explain_stage_error(const models::StageConfig& config, const providers::ProviderEnv& env,
                             const std::filesystem::path& models_dir, AgentLanguage language, PipelineStage stage,
                             AppError error) {
    using enum ErrorCode;
    const bool explained = error.code == provider || error.code == missing_key || error.code == coming_soon ||
                           error.code == invalid_input;
    if (config.provider == "local_openai" || !explained) return error;
    auto snapshot = providers::defaults::snapshot(env, models_dir);
    auto hint = providers::defaults::explain(snapshot, stage, config, language);
    if (!hint) return error;
    return AppError::make(error.code, std::move(*hint));
}

// Languages settled before anything else: auto runs as Romanian; an agent without profiles gets
// the legacy ones; a profile for the agent's own language (or auto) is dropped.
void settle_languages(models::AgentInput& agent, const std::filesystem::path& models_dir) {
    if (agent.language == AgentLanguage::auto_) {
        agent.language = AgentLanguage::ro_ro;
        if (agent.languages.empty()) {
            agent.languages = languages::legacy_profiles(agent, languages::VoiceShelf::local(models_dir));
        }
    }
    std::erase_if(agent.languages, [&](const models::LanguageProfile& p) {
        return p.language == AgentLanguage::auto_ || p.language == agent.language;
    });
}

// The speech model of a call: its load was awaited before the start (`ready_to_start`), holding
// no thread and for a bounded time, so it is only read here (not loaded yet: the call goes on
// without it); an engine without a prepare pool (a test's) loads it here.
audio::LoadedSilero speech_model(const EngineCtx& ctx, const std::filesystem::path& path) {
    if (ctx.prepare == nullptr) return audio::shared_silero_model(path);
    if (auto settled = audio::settled_silero_model(path)) return *settled;
    return std::unexpected(std::string("modelul nu s-a încărcat încă"));
}

}  // namespace

float speech_speed(float tts_speed) {
    if (!std::isfinite(tts_speed) || tts_speed <= 0) return 1.0f;
    return std::clamp(tts_speed, 0.8f, 1.6f);
}

Result<PreparedSession> prepare_session(const std::shared_ptr<EngineCtx>& ctx, SessionSpec spec) {
    static constexpr i18n::Text kUpdating{
        "Vortell instalează o actualizare și repornește; apelul nu poate fi preluat acum.",
        "Vortell is installing an update and restarting; the call can't be answered right now.",
        "Vortell sta installando un aggiornamento e si riavvia; la chiamata non può essere accettata ora.",
        "Vortell está instalando una actualización y se reinicia; la llamada no se puede atender ahora.",
    };
    static constexpr i18n::Text kStopping{
        "Vortell se închide; apelul nu poate fi preluat.",
        "Vortell is quitting; the call can't be answered.",
        "Vortell si sta chiudendo; la chiamata non può essere accettata.",
        "Vortell se está cerrando; la llamada no se puede atender.",
    };
    // A start that waited past the engine's stop (its sessions stopped, their rows closed) makes
    // no new session, whose row nobody would close.
    if (ctx->stopping.token().cancelled()) return fail(AppError::make(ErrorCode::conflict, i18n::Phrase(kStopping)));
    auto admitted = ctx->sessions->admit();
    if (!admitted) return fail(AppError::make(ErrorCode::conflict, i18n::Phrase(kUpdating)));
    if (ctx->hooks.prepare_agent) ctx->hooks.prepare_agent(ctx->db, ctx->paths.documents, spec.agent);

    // 1-5: languages, environment, chains.
    settle_languages(spec.agent, ctx->paths.models);
    providers::ProviderEnv env = ctx->provider_env();
    env.speed = speech_speed(spec.agent.advanced.tts_speed);
    const auto& a = spec.agent;
    Session::Chains chains;
    auto explained = [&](const models::StageConfig& c, PipelineStage stage, AppError e) {
        return explain_stage_error(c, env, ctx->paths.models, a.language, stage, std::move(e));
    };
    {
        auto llm = providers::make_llm_chain(a.llm, a.fallbacks, a.fallback_local, a.language, ctx->providers, env,
                                             ctx->clock);
        if (!llm) return fail(explained(a.llm, PipelineStage::llm, llm.error()));
        chains.llm = *llm;
    }
    if (spec.voice_in) {
        auto stt = providers::make_stt_chain(a.stt, a.fallbacks, a.fallback_local, a.language, ctx->providers, env,
                                             ctx->clock);
        if (!stt) return fail(explained(a.stt, PipelineStage::stt, stt.error()));
        chains.stt = *stt;
    }
    if (spec.voice_out) {
        auto tts = providers::make_tts_chain(a.tts, a.fallbacks, a.fallback_local, a.language, ctx->providers, env,
                                             ctx->clock);
        if (!tts) return fail(explained(a.tts, PipelineStage::tts, tts.error()));
        chains.tts = *tts;
    }

    // 6-7: the live call row.
    db::calls::NewCall row;
    row.agent_id = spec.agent_id;
    row.agent_name = a.name;
    row.source = spec.source;
    row.direction = spec.direction;
    row.from_number = spec.from_number;
    row.to_number = spec.to_number;
    row.engine = models::EngineSnapshot{a.stt, a.llm, a.tts};
    row.started_at = util::now_ms();
    row.trunk = spec.trunk;
    row.forwarded_from = spec.forwarded_from;
    auto call = ctx->db->with([&](db::Conn& c) { return db::calls::insert(c, row); });
    if (!call) return fail(call.error());
    // From here on nothing fails the start but a fault of the program, which must not leave the
    // row live behind it.
    bool announced = false;
    try {
        return register_session(ctx, std::move(spec), std::move(chains), *call, announced);
    } catch (...) {
        return fail(abandon_start(*ctx, *call, announced, fault_text(std::current_exception())));
    }
}

namespace {

// Steps 8-15 of a start whose row `written` is in the database; `announced` is set once the
// window was told of the call.
Result<PreparedSession> register_session(const std::shared_ptr<EngineCtx>& ctx, SessionSpec spec,
                                         Session::Chains chains, const models::Call& written, bool& announced) {
    const auto* call = &written;
    const auto& a = spec.agent;

    // 8: registration.
    auto [tx, rx] = runtime::channel<InboxItem>(ctx->executor, ctx->clock);
    auto live = std::make_shared<LiveCell>();
    auto frames = std::make_shared<FramePool>();
    // The load run's comparison only (VORTELL_TEST_FRAMES_VIA_INBOX): caller frames take the
    // inbox, a wake-up each, as they did before the feed.
    static const bool frames_via_inbox = std::getenv("VORTELL_TEST_FRAMES_VIA_INBOX") != nullptr;
    auto feed = spec.voice_in && !frames_via_inbox ? std::make_shared<CallerFeed>(&ctx->clock) : nullptr;
    SessionHandle handle{util::new_uuid(), call->id, spec.token, tx, live, spec.source, frames, feed};
    ctx->sessions->insert(handle);

    // 9-10: the window and the desktop.
    const models::Settings settings = ctx->host->settings();
    announced = true;
    ctx->emit(CallStartedEvent{models::for_ui(*call, settings)});
    ctx->data_changed(models::DataEntity::calls, call->id);
    if (is_phone(spec.source)) {
        std::string body = spec.from_number ? util::mask_phone(*spec.from_number) : std::string(kHiddenNumber.get());
        ctx->host->notify(NotifyKind::new_call, i18n::format(kNewCallTitle, a.name), std::move(body));
    }

    // 11-15: the session itself.
    PreparedSession prepared;
    prepared.session = std::make_unique<Session>(ctx, std::move(spec), std::move(chains), call->id, live,
                                                 InternalSender(tx), frames, feed, call->started_at);
    prepared.inbox = std::move(rx);
    prepared.handle = std::move(handle);
    return prepared;
}

}  // namespace

asio::awaitable<void> ready_to_start(const EngineCtx& ctx, CallerVoice voice) {
    if (voice == CallerVoice::none || ctx.prepare == nullptr) co_return;
    const auto path = ctx.host->vad_model();
    if (!path) co_return;
    // What it found is read again by the start (`settled_silero_model`), which reports it. A wait
    // cut short (by its bound, or by the application's stop, after which the start is refused)
    // leaves the load running on the prepare pool for the calls after this one.
    auto waiting = runtime::bounded_wait(audio::wait_silero_model(*ctx.prepare, *path), ctx.speech_model_wait, ctx.clock,
                                         ctx.stopping.token());
    auto waited = co_await std::move(waiting);
    if (waited.ended == runtime::Ended::timed_out) {
        session_logger().info("motor: modelul de vorbire nu s-a încărcat în {} ms; apelul începe fără el",
                              ctx.speech_model_wait.count());
    }
}

Result<Started> start_session(const std::shared_ptr<EngineCtx>& ctx, SessionSpec spec) {
    auto prepared = VT_TRY(prepare_session(ctx, std::move(spec)));
    // 16: the task, on a strand of its own.
    const std::string call_id = prepared.handle.call_id;
    try {
        auto strand = asio::make_strand(ctx->executor);
        asio::co_spawn(strand, run_session(std::move(prepared.session), std::move(prepared.inbox)),
                       [call_id](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               session_logger().error("apel {}: sesiunea s-a oprit neașteptat: {}", call_id, ex.what());
                           }
                       });
    } catch (...) {
        // No task runs the session: nobody else will end its row.
        const std::string fault = fault_text(std::current_exception());
        auto written = ctx->db->with([&](db::Conn& c) { return db::calls::get(c, call_id); });
        models::Call call;
        if (written) {
            call = std::move(*written);
        } else {
            call.id = call_id;
            call.source = prepared.handle.source;
        }
        return fail(abandon_start(*ctx, call, true, fault));
    }
    return Started{std::move(prepared.handle)};
}

Session::Session(std::shared_ptr<EngineCtx> ctx, SessionSpec spec, Chains chains, std::string call_id,
                 std::shared_ptr<LiveCell> live, InternalSender internal, std::shared_ptr<FramePool> frames,
                 std::shared_ptr<CallerFeed> feed, std::int64_t started_at_ms)
    : ctx_(std::move(ctx)),
      call_id_(std::move(call_id)),
      source_(spec.source),
      agent_(std::move(spec.agent)),
      agent_id_(std::move(spec.agent_id)),
      caller_(std::move(spec.from_number)),
      to_number_(std::move(spec.to_number)),
      forwarded_from_(std::move(spec.forwarded_from)),
      voice_in_(spec.voice_in),
      voice_out_(spec.voice_out),
      live_(std::move(live)),
      internal_(std::move(internal)),
      frames_(std::move(frames)),
      feed_(std::move(feed)),
      transport_(std::move(spec.transport)),
      chains_(std::move(chains)),
      playout_(spec.voice_in),
      vad_(audio::VadOptions{audio::vad_sensitivity(agent_.advanced.vad_custom, agent_.advanced.vad_sensitivity),
                             agent_.advanced.response_delay, kSampleRateHz}),
      typing_(spec.voice_in && spec.voice_out && agent_.advanced.conversation.typing_sound, call_id_),
      rng_(static_cast<std::uint32_t>(std::hash<std::string>{}(call_id_))) {
    lang_idx_ = static_cast<std::uint8_t>(agent_.language);
    lang_ = models::agent_language_code(agent_.language).value_or("ro");
    started_at_ms_ = started_at_ms;
    started_ = playout_end_ = last_activity_ = level_at_ = speech_end_ = tap_last_emit_ = now();
    end_silence_ms_ = agent_.advanced.response_delay ? 1300 : 700;
    // The call's lane of the frame clock: its model stream, nudges and drainers all live there.
    if (ctx_->frames) lane_ = ctx_->frames->next_lane();

    // Provider switches reach the session as messages.
    auto on_switch = [tx = internal_](const providers::Switch& sw) { tx.send(internal::Switched{sw}); };
    chains_.llm->set_on_switch(on_switch);
    if (chains_.stt) chains_.stt->set_on_switch(on_switch);
    if (chains_.tts) chains_.tts->set_on_switch(on_switch);

    // Recording: voice calls the agent and the owner allow, never with no personal data.
    const models::Settings settings = ctx_->host->settings();
    if (voice_in_ && agent_.privacy.record && settings.record_calls && !agent_.privacy.no_personal_data) {
        auto rec = audio::Recorder::create(ctx_->paths.recordings / (call_id_ + ".wav"));
        if (rec) {
            // The row knows its recording from the start: should the process die during the call,
            // the next start finds the audio through it.
            const std::string path = rec->path().string();
            auto linked = ctx_->writer->set_recording(call_id_, path);
            if (!linked) session_logger().warn("apel {}: înregistrarea nu s-a legat de apel: {}", call_id_, linked.error().message);
            recording_linked_ = linked.has_value();
            recorder_.emplace(std::move(*rec));
        } else {
            session_logger().warn("înregistrare: {}", rec.error().message);
        }
    }

    // The speech model gates the energy detector when it can be loaded: in the engine's batch of
    // every call's windows when there is a frame clock to run it, else judged here per window.
    if (voice_in_) {
        if (auto path = ctx_->host->vad_model(); !path) {
            session_logger().warn("apel {}: modelul {} lipsește; se folosește detectorul de voce pe energie", call_id_,
                          "silero_vad_v5.onnx");
        } else if (auto model = speech_model(*ctx_, *path); !model) {
            session_logger().warn("apel {}: detectorul de vorbire Silero nu s-a încărcat ({}); se folosește detectorul pe energie",
                          call_id_, model.error());
        } else if (ctx_->frames && feed_) {
            // The lane hears the caller in the feed itself.
            auto stream = ctx_->frames->speech_batch(*model, lane_)
                              ->stream(std::shared_ptr<audio::SampleRing>(feed_, &feed_->ring()), vad_.silero_threshold);
            stream_ = stream.get();
            vad_.with_model(std::move(stream));
            session_logger().info("apel {}: se folosește detectorul de vorbire Silero", call_id_);
        } else if (auto own = audio::Silero::over(std::move(*model), vad_.silero_threshold); !own) {
            session_logger().warn("apel {}: detectorul de vorbire Silero nu s-a încărcat ({}); se folosește detectorul pe energie",
                          call_id_, own.error());
        } else {
            vad_.with_model(std::make_unique<audio::Silero>(std::move(*own)));
            session_logger().info("apel {}: se folosește detectorul de vorbire Silero", call_id_);
        }
    }

    if (is_phone(source_) && ctx_->monitor) tap_ = ctx_->monitor->tap(call_id_);

    // Buffers of the frame path, sized once.
    vad_events_.reserve(8);
    pump_.send.reserve(kAheadMax);
    pump_.heard.reserve(kAheadMax);
    typing_out_.send.reserve(kAheadMax);
    typing_out_.heard.reserve(kAheadMax);
}

Session::~Session() {
    fillers_.task.cancel();
    if (feed_) feed_->close();
}

// ---- preparation, on the session's task ----------------------------------------------------------

namespace {

std::string_view tz_source_word(timezone::TzSource source) {
    switch (source) {
        case timezone::TzSource::automatic: return "automat";
        case timezone::TzSource::chosen: return "ales în Setări";
        case timezone::TzSource::fallback: return "rezervă";
    }
    return "rezervă";
}

void render_in_place(std::string& text, const prompt_vars::CallVars& vars) { text = prompt_vars::render(text, vars); }

}  // namespace

void Session::prepare() {
    // 1-3. Every text the caller hears or the model reads, with the variables of its language.
    const timezone::Effective zone = timezone::effective();
    const std::int64_t now_ms = util::now_ms();
    const prompt_vars::CallVars vars = call_vars_at(agent_.language, zone, now_ms);
    render_in_place(agent_.prompt, vars);
    render_in_place(agent_.first_message, vars);
    render_in_place(agent_.advanced.goodbye_message, vars);
    for (auto& phrase : agent_.advanced.closing_phrases) render_in_place(phrase, vars);
    for (auto& profile : agent_.languages) {
        const prompt_vars::CallVars in_lang = call_vars_at(profile.language, zone, now_ms);
        render_in_place(profile.prompt, in_lang);
        render_in_place(profile.first_message, in_lang);
        render_in_place(profile.goodbye_message, in_lang);
    }

    // 4-6. The call's clock: the prompt's date line, and the record stored with the call.
    clock_line_ = vars.prompt_line();
    const models::CallClock clock = vars.clock(zone.source);
    session_logger().info("apel {}: ora locală {} {} ({}, {}); praguri salut {}/{}; salut „{}”, moment „{}”", call_id_,
                          clock.local_date, clock.local_time, clock.timezone, tz_source_word(zone.source),
                          clock.morning_until, clock.day_until, clock.greeting, clock.moment);
    auto stored = ctx_->writer->set_clock(call_id_, clock);
    if (!stored) session_logger().warn("apel {}: urma orei nu s-a salvat: {}", call_id_, stored.error().message);

    // 7. What the engine remembers of this caller.
    if (agent_.privacy.no_personal_data || !ctx_->hooks.caller_memory) return;
    auto remembered = ctx_->hooks.caller_memory(CallerMemoryQuery{agent_, agent_id_, caller_, source_, call_id_, now_ms});
    if (!remembered) {
        session_logger().warn("apel {}: memoria apelantului indisponibilă: {}", call_id_, remembered.error().message);
        return;
    }
    if (!*remembered) return;
    CallerMemory& memory = **remembered;
    memory_ = std::move(memory.block);
    if (!agent_.languages.empty()) memory_in_ = std::move(memory.block_in);
    models::TurnMeta meta;
    meta.tool_name = std::string(kMemoryTool);
    json::Value lines = json::Value::array();
    for (const auto& line : memory.lines) lines.push_back(line);
    meta.tool_result = json::dump(lines);
    meta.tool_ok = true;
    persist_note(memory.note, 0, std::move(meta));
}

}  // namespace vortell::engine
