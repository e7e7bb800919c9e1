// The call's state as a whole: phases, how it ends, the 100 ms tick with its limits (silence,
// inactivity prompts, maximum duration), carrying out a pending end, and the conversation's
// beginning.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include <fmt/ranges.h>
#include "engine/common/log_impl.h"
#include "engine/finish/redact.h"
#include "engine/session/session.h"
#include "models/agent_fillers.h"

namespace vortell::engine {

using models::CallEndReason;
using models::CallSource;
using models::CallStatus;
using models::EndReasonKind;

namespace {

// What went wrong is the clock's own (Romanian) words: they go to the log, the stored error is in
// the interface language alone.
constexpr i18n::Text kClockFault{
    "Eroare internă: o lucrare a apelului pe ceasul cadrelor a eșuat.",
    "Internal error: a job of the call on the frame clock failed.",
    "Errore interna: un lavoro della chiamata sull'orologio dei frame non è riuscito.",
    "Error interno: un trabajo de la llamada en el reloj de tramas ha fallado.",
};
// The first slot takes the whole seconds of silence, the second the last lines of both sides,
// which is an empty phrase when there are none to show.
constexpr i18n::Text kSilenceClosing{"{} s de tăcere {}", "{} s of silence {}", "{} s di silenzio {}", "{} s de silencio {}"};
constexpr i18n::Text kPromptsUnanswered{"{} îndemnuri la rând fără răspuns", "{} prompts in a row with no answer",
                                        "{} solleciti di fila senza risposta", "{} avisos seguidos sin respuesta"};
constexpr i18n::Text kNothingSaid{"{} s fără nicio replică", "{} s with nothing said", "{} s senza che nessuno parli",
                                  "{} s sin que nadie hable"};
constexpr i18n::Text kNoTransport{"Apelul nu are transport.", "The call has no transport.",
                                  "La chiamata non ha un trasporto.", "La llamada no tiene transporte."};
constexpr i18n::Text kTransferredTitle{"Apel transferat", "Call transferred", "Chiamata trasferita", "Llamada transferida"};
// The slots are the agent's name, the masked number and the note. The note brings its own ": " in
// front, so nothing separates the last two slots and a transfer without a note leaves no stray
// mark.
constexpr i18n::Text kTransferredBody{"{} a transferat un apel către {}{}", "{} transferred a call to {}{}",
                                      "{} ha trasferito una chiamata al {}{}", "{} ha transferido una llamada al {}{}"};
constexpr i18n::Text kRescuedTitle{"Apel redirecționat la tine", "Call forwarded to you", "Chiamata inoltrata a te",
                                   "Llamada desviada a ti"};
// The slots are the agent's name, the detail of the end reason and the masked number.
constexpr i18n::Text kRescuedBody{
    "{} nu a putut răspunde ({}); apelul a fost redirecționat la {}",
    "{} couldn't answer ({}); the call was forwarded to {}",
    "{} non ha potuto rispondere ({}); la chiamata è stata inoltrata al {}",
    "{} no ha podido responder ({}); la llamada se ha desviado al {}",
};
constexpr i18n::Text kTransferFailed{"Transferul a eșuat: {}", "The transfer failed: {}",
                                     "Il trasferimento non è riuscito: {}", "La transferencia ha fallado: {}"};
// The first slot holds the error that made the forwarding necessary, the second why the forwarding
// itself failed.
constexpr i18n::Text kRescueFailed{"{} Redirecționarea la tine a eșuat: {}", "{} Forwarding to you failed: {}",
                                   "{} L'inoltro a te non è riuscito: {}", "{} El desvío a ti ha fallado: {}"};
constexpr i18n::Text kNoAudioTwilio{
    "Twilio nu a deschis fluxul audio în 30 de secunde.", "Twilio didn't open the audio stream within 30 seconds.",
    "Twilio non ha aperto il flusso audio entro 30 secondi.", "Twilio no ha abierto el flujo de audio en 30 segundos."};
constexpr i18n::Text kNoAudioSip{
    "Apelul SIP nu a pornit audio-ul în 30 de secunde.", "The SIP call didn't start audio within 30 seconds.",
    "La chiamata SIP non ha avviato l'audio entro 30 secondi.", "La llamada SIP no ha iniciado el audio en 30 segundos."};
constexpr i18n::Text kNoAudioTest{
    "Testul vocal nu s-a conectat în 30 de secunde.", "The voice test didn't connect within 30 seconds.",
    "La prova vocale non si è collegata entro 30 secondi.", "La prueba de voz no se ha conectado en 30 segundos."};

// The inactivity prompt by the agent's language index (auto: Romanian).
constexpr std::string_view kStillThere[] = {"Mai sunteți la telefon?", "Are you still there?", "È ancora in linea?",
                                            "¿Sigue en línea?", "Mai sunteți la telefon?"};
constexpr std::string_view kGreetings[] = {"Bună ziua! Cu ce vă pot ajuta?", "Hello! How can I help you?",
                                           "Buongiorno! Come posso aiutarla?", "¡Buenos días! ¿En qué puedo ayudarle?",
                                           "Bună ziua! Cu ce vă pot ajuta?"};
// Each entry opens a bracket that the entry of the same index in `kOpeningRest` closes, so
// `opening_request` must join the two with one index.
constexpr std::string_view kOpeningLead[] = {"[Apelul tocmai a început", "[Apelul tocmai a început",
                                             "[La chiamata è appena iniziata", "[La llamada acaba de empezar",
                                             "[Apelul tocmai a început"};
constexpr std::string_view kOpeningRest[] = {
    " — rostește acum replica de deschidere cerută de instrucțiuni (salut și prezentare), în una-două propoziții scurte.]",
    " — say your opening line now, as your instructions require (greeting and introduction), in one or two short sentences.]",
    " — pronuncia ora la battuta di apertura richiesta dalle istruzioni (saluto e presentazione), in una o due frasi brevi.]",
    " — di ahora la frase de apertura que piden las instrucciones (saludo y presentación), en una o dos frases breves.]",
    " — rostește acum replica de deschidere cerută de instrucțiuni (salut și prezentare), în una-două propoziții scurte.]",
};

// Rounds down, so 9.9 s counts as 9. A negative span, such as the time since a playout end that
// still lies ahead, gives 0 instead of wrapping to a huge unsigned number that would trip every
// limit.
std::uint64_t whole_seconds(runtime::Clock::duration d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string describe(const CallEndReason& r) { return r.describe(); }

}  // namespace

std::int64_t Session::ms_since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - started_).count();
}

// A repeated phase is dropped only when it carries no detail. `play_filler` relies on this: it
// passes the current phase again with the filler's text, and that still has to reach the
// listeners.
void Session::set_phase(CallPhase phase, std::optional<std::string> detail) {
    if (phase == phase_ && !detail) return;
    phase_ = phase;
    {
        std::lock_guard lock(live_->mu);
        live_->info.phase = phase;
    }
    // Emitted after the lock on `live_` is released, so whoever handles the event is not run while
    // the mutex is held.
    ctx_->emit(CallStateEvent{call_id_, phase, std::move(detail)});
}

// Records how the call ends and does nothing else to the call. The live transcription is discarded
// even when an end is already on record, because that step comes before the check.
void Session::end(CallStatus status, std::optional<i18n::Phrase> message, CallEndReason reason) {
    if (live_stt_) {
        live_stt_->discard();
        live_stt_.reset();
    }
    if (end_record_) return;  // the first end wins
    end_record_ = EndRecord{std::move(message), status, std::move(reason)};
}

// Ends the call at once, without a goodbye. What is recorded depends on the state found: a failed
// call ends as an error, a call already saying its last line keeps the reason it had, and any
// other call ends with `kind`.
void Session::stop(EndReasonKind kind) {
    if (failed_) {
        i18n::Phrase message = fatal_ ? fatal_->error.said() : i18n::Phrase();
        pending_end_.reset();
        auto reason = CallEndReason::with(EndReasonKind::error, message);
        end(CallStatus::error, std::move(message), std::move(reason));
        return;
    }
    // Taking the value out also clears the member, so the tick cannot carry it out later. A
    // pending transfer is not a `Hangup`: it falls through, is not made, and the call ends with
    // `kind`.
    auto pending = std::exchange(pending_end_, std::nullopt);
    if (pending && std::holds_alternative<Hangup>(pending->action)) {
        // The agent was saying its last line: the engine's own reason stands.
        end(pending->status, std::nullopt, std::move(pending->reason));
        return;
    }
    end(CallStatus::hangup, std::nullopt, CallEndReason::with(kind, std::nullopt));
}

// With a goodbye line the end is only handed over as a `PendingEnd`, which `on_limit_tick` carries
// out after the audio has been heard; without one the call ends here. `voice_only` skips the line
// on a call whose replies are not spoken.
void Session::close_by_engine(CallStatus status, CallEndReason reason, bool voice_only) {
    std::string line = goodbye_line();
    session_logger().info("apel {}: motorul încheie apelul — {}", call_id_, describe(reason));
    if (!line.empty() && (!voice_only || voice_out_)) {
        start_say_as(std::move(line), PendingEnd{Hangup{}, status, std::move(reason)}, SpeechKind::fixed_line);
        return;
    }
    end(status, std::nullopt, std::move(reason));
}

std::optional<i18n::Phrase> Session::last_lines() const {
    std::optional<i18n::Phrase> agent_line, caller_line;
    {
        std::lock_guard lock(live_->mu);
        agent_line = live_->info.last_agent_text;
        caller_line = live_->info.last_caller_text;
    }
    // The qualifier is needed: inside the member, the plain name would find this method and not
    // the free function. The texts were copied under the lock, so the function runs without it.
    return engine::last_lines(agent_.privacy.no_personal_data, agent_line, caller_line);
}

// A call that has moved to another language uses that language's profile message, then the
// built-in line. A call in the agent's own language uses one of the closing phrases, then the
// goodbye message. The result may be empty, in which case `close_by_engine` ends the call without
// speaking.
std::string Session::goodbye_line() const {
    static constexpr std::pair<std::string_view, std::string_view> kGoodbyes[] = {
        {"ro", "Vă mulțumim pentru apel. O zi bună!"},
        {"en", "Thank you for calling. Have a nice day!"},
        {"it", "Grazie per la chiamata. Buona giornata!"},
        {"es", "Gracias por su llamada. ¡Que tenga un buen día!"},
    };
    // An agent whose language setting has no code counts as Romanian here.
    const std::string main_lang = models::agent_language_code(agent_.language).value_or("ro");
    if (!agent_.languages.empty() && lang_ != main_lang) {
        for (const auto& p : agent_.languages) {
            if (models::agent_language_code(p.language) == lang_) {
                auto line = util::trim(p.goodbye_message);
                // A blank message in the matching profile does not end the search; the built-in
                // lines below are tried next.
                if (!line.empty()) return std::string(line);
            }
        }
        for (const auto& [code, text] : kGoodbyes) {
            if (code == lang_) return std::string(text);
        }
        // No line is better known for this language, and the agent's own phrases are in another
        // one, so nothing is said.
        return {};
    }
    std::vector<std::string_view> phrases;
    for (const auto& p : agent_.advanced.closing_phrases) {
        // Blank phrases are left out before the choice, so the modulus below counts only phrases
        // that can be spoken.
        if (!util::trim(p).empty()) phrases.push_back(p);
    }
    if (!phrases.empty()) {
        // Picks by the call's id, so one call gets the same phrase however often this is asked,
        // while different calls vary. For an id "ab" the sum is 97 * 31 + 98 = 3105, and with two
        // phrases 3105 % 2 = 1 picks the second. Overflow on long ids merely wraps, as the type is
        // unsigned.
        std::uint64_t h = 0;
        for (unsigned char b : call_id_) h = h * 31 + b;
        return std::string(util::trim(phrases[h % phrases.size()]));
    }
    return std::string(util::trim(agent_.advanced.goodbye_message));
}

// ---- the transport wait and the beginning -------------------------------------------------

bool Session::on_wait_message(SessionControl message) {
    using namespace control;
    // Handles what may arrive before a transport is up. True means the message was acted on,
    // either by ending the call or by attaching the transport; false means it was dropped.
    if (std::holds_alternative<AppHangup>(message)) {
        stop(EndReasonKind::operator_hangup);
    } else if (std::holds_alternative<CallerHangup>(message)) {
        stop(EndReasonKind::caller_hangup);
    } else if (auto* s = std::get_if<Stop>(&message)) {
        stop(s->kind);
    } else if (auto* f = std::get_if<Fault>(&message)) {
        on_clock_fault(f->why);
    } else if (auto* failed = std::get_if<Failed>(&message)) {
        on_transport_failed(std::move(failed->error));
    } else if (auto* a = std::get_if<Attach>(&message)) {
        transport_ = std::move(a->transport);
        // Audio from before the transport is dropped, whichever way it came.
        if (feed_) feed_->ring().discard();
    } else {
        // The samples are not used, but the frame still has to be accounted for: a spilled one is
        // reported to the feed as handled, and its buffer is passed to `frames_`.
        if (auto* audio = std::get_if<CallerAudio>(&message)) {
            if (audio->spilled && feed_) feed_->spill_handled();
            if (frames_) frames_->give(std::move(audio->samples));
        }
        return false;  // audio, text, keys and drains before the transport are dropped
    }
    return true;
}

void Session::on_clock_fault(const std::string&) {
    // The clock's own line has named the call, its job and why; the call's end line follows.
    const i18n::Phrase message(kClockFault);
    end(CallStatus::error, message, CallEndReason::with(EndReasonKind::error, message));
}

void Session::on_transport_failed(i18n::Phrase error) {
    session_logger().error("apel {}: transportul nu a putut prelua apelul; apelul se încheie", call_id_);
    // The reason copies the phrase before the next line moves it away; in the other order it would
    // be built from a moved-from value.
    auto reason = CallEndReason::with(EndReasonKind::error, error);
    end(CallStatus::error, std::move(error), std::move(reason));
}

// Without a model stream the returned function is empty, and calling an empty `std::function`
// throws, so test it first. The same holds for `model_in_pass`.
std::function<std::uint64_t()> Session::model_progress() const {
    if (stream_ == nullptr) return {};
    return stream_->progress();
}

std::function<bool()> Session::model_in_pass() const {
    if (stream_ == nullptr) return {};
    return stream_->in_pass();
}

void Session::log_detector_figures() const {
    std::uint64_t n = 0;
    for (auto c : decisions_) n += c;
    if (n == 0) return;
    // The bound under which each share of the decisions fell.
    const std::string over = fmt::format("peste {} ms", kDecisionBoundsMs.back());
    // Walks the histogram until the running count reaches the share `q`, then names that bucket's
    // upper bound. With counts 90, 9 and 1, p50 needs 50 and stops in the first bucket, while p99
    // needs 99 and stops in the second. A bucket past the last bound is reported as over that
    // bound.
    auto quantile = [&](double q) -> std::string {
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < decisions_.size(); ++i) {
            seen += decisions_[i];
            if (static_cast<double>(seen) >= q * static_cast<double>(n))
                return i < kDecisionBoundsMs.size() ? fmt::format("sub {} ms", kDecisionBoundsMs[i]) : over;
        }
        return over;
    };
    session_logger().info(
        "apel {}: detectorul a judecat {} cadre, la p50 {}, p99 {}, cel mult {} µs după sosire, histograma [{}]; {} "
        "judecate pe nivel fără model ({} cu coada plină), {} ferestre fără răspuns",
        call_id_, n, quantile(0.5), quantile(0.99), decision_max_us_, fmt::join(decisions_, ","), vad_.level_judged(),
        vad_.ring_full(), stream_ ? stream_->unanswered() : 0);
}

void Session::on_transport_timeout() {
    // Any source other than Twilio or SIP gets the voice test's text.
    const i18n::Text& text = source_ == CallSource::twilio ? kNoAudioTwilio
                             : source_ == CallSource::sip  ? kNoAudioSip
                                                           : kNoAudioTest;
    const i18n::Phrase message(text);
    end(CallStatus::error, message, CallEndReason::with(EndReasonKind::error, message));
}

// Returns nothing when the caller speaks first or when the configured message is blank. Generated
// mode is not excluded here, so ask `wants_generated_opening` to tell it apart.
std::optional<std::string> Session::fixed_opening() const {
    const auto mode = agent_.opening();
    if (mode == models::OpeningMode::caller_first) return std::nullopt;
    // A first message left at its default is replaced by the greeting for the call's language
    // index; a customised one is used as written, trimmed. The index is capped at 4, the last
    // entry of the table.
    std::string text = models::is_default_first_message(agent_.first_message)
                           ? std::string(kGreetings[std::min<std::size_t>(lang_idx_, 4)])
                           : std::string(util::trim(agent_.first_message));
    if (text.empty()) return std::nullopt;
    return text;
}

bool Session::wants_generated_opening() const { return agent_.opening() == models::OpeningMode::generated; }

// Builds a separate request of two messages, the system text and an instruction to speak first.
// `history_` is not touched, so the instruction does not become part of the conversation here.
std::vector<providers::ChatMessage> Session::opening_request(std::optional<std::string> context) const {
    std::string system = system_text(context, std::nullopt);
    const std::size_t i = std::min<std::size_t>(lang_idx_, 4);
    std::string instruction = std::string(kOpeningLead[i]) + std::string(kOpeningRest[i]);
    return {providers::ChatMessage::system(std::move(system)), providers::ChatMessage::user(std::move(instruction))};
}

void Session::begin(std::optional<std::string> opening, std::optional<std::string> context) {
    open_live_stt();
    // A `system_prompt` hook turns language switching off. The kit is also kept only when it holds
    // more than one language, so a null `lang_kit_` means there is nothing to switch to.
    if (!agent_.languages.empty() && !ctx_->hooks.system_prompt) {
        auto kit = std::make_shared<languages::LangKit>(
            languages::LangKit::for_call(agent_, languages::VoiceShelf::installed(), voice_out_, voice_in_));
        if (kit->languages().size() > 1) lang_kit_ = std::move(kit);
    }
    tools_ = toolset_for(agent_);
    std::string system = system_text(context, opening);
    if (lang_kit_) {
        lang_prompts_ = std::make_shared<tools::LangPromptsCell>();
        // Must run before `system` is moved into the history below.
        lang_prompts_->set(language_prompts(system, context, opening));
    }
    // Goes to the front, so messages already in the history stay after the system text.
    history_.insert(history_.begin(), providers::ChatMessage::system(std::move(system)));
    // Silence is counted from here, so time spent waiting for the transport does not count. The
    // maximum duration does include that time.
    last_activity_ = now();
    // Has to follow the set-up of `lang_kit_` and `tools_`: `prepare_fillers` reads both to choose
    // its phrases.
    if (ctx_->hooks.prepare_fillers) ctx_->hooks.prepare_fillers(*this);
    if (opening) {
        start_say_as(std::move(*opening), std::nullopt, SpeechKind::opening);
    } else {
        set_phase(CallPhase::listening);
    }
}

// ---- the 100 ms tick ------------------------------------------------------------------------

std::optional<TransferRequest> Session::on_limit_tick() {
    // One reading of the clock serves the comparisons below. The tick returns a value only when a
    // pending transfer is due; the outcome of that request comes back through `transfer_finished`.
    const time_point t = now();
    // 1. Monitor gap fill: agent audio keeps flowing to listeners while the caller is silent.
    if (tap_ && tap_->listening() && tap_->agent_queued() > 0 && t - tap_last_emit_ >= kLimitTick) {
        // Sized by the time really elapsed and not by a fixed tick, so a late tick catches up.
        const std::size_t n = samples_in(t - tap_last_emit_);
        tap_last_emit_ = t;
        tap_->emit({}, n);
    }
    // 2. DTMF time-out.
    if (dtmf_ && t - dtmf_last_ >= std::chrono::milliseconds(1500)) flush_dtmf();
    // 3. Levels.
    if (voice_in_ && t - level_at_ >= kLimitTick) emit_level(t);
    // 4. A barge pause that led nowhere.
    if (barge_at_ && t - *barge_at_ >= std::chrono::seconds(6) && barge_pending_ == 0 && !vad_.speaking()) {
        // While `barge_at_` is set, `check_silence` returns early, so a pause left standing would
        // hold off the silence limits too.
        session_logger().info("apel {}: pauza de întrerupere a expirat, agentul reia", call_id_);
        resume_after_barge();
    }
    // 5. A pending end, once everything queued has been heard and 250 ms more have passed.
    const std::uint32_t max_s = agent_.advanced.max_duration_s;
    // While an end is pending this block always returns, so neither the maximum duration nor the
    // silence check can start a second closing over the first.
    if (pending_end_) {
        if (!response_ && playout_.drained() && t >= playout_end_ + std::chrono::milliseconds(250)) {
            auto pending = std::move(*pending_end_);
            // A moved-from optional still holds a value, so without this reset the next tick would
            // carry out the same end again.
            pending_end_.reset();
            return execute_end(std::move(pending));
        }
        // The maximum duration stays a backstop: an end still waiting for the agent's audio well
        // past it (a reply or a pause that never lets go) is carried out now.
        if (whole_seconds(t - started_) >= std::uint64_t{max_s} + kPendingEndGrace.count()) {
            session_logger().warn("apel {}: încheierea așteaptă de prea mult după durata maximă; se execută acum",
                                  call_id_);
            // The reply and the pause are cleared first, since either may be what held the end
            // back.
            cancel_reply();
            barge_at_.reset();
            barge_pending_ = 0;
            auto pending = std::move(*pending_end_);
            pending_end_.reset();
            return execute_end(std::move(pending));
        }
        return std::nullopt;
    }
    // 6. Maximum duration (counted from the session's creation).
    if (whole_seconds(t - started_) >= max_s) {
        close_by_engine(CallStatus::hangup, CallEndReason::with(EndReasonKind::max_duration, fmt::format("{} s", max_s)),
                        true);
        return std::nullopt;
    }
    // 7. Silence.
    check_silence(t);
    return std::nullopt;
}

void Session::emit_level(time_point t) {
    level_at_ = t;
    // The agent's peak counts only while its audio is still playing, and it is kept until
    // `playout_end_`. The caller's peak is reset after every update, so it covers just the
    // interval since the last one.
    const float agent = t < playout_end_ ? std::min(agent_peak_, 1.0f) : 0.0f;
    const float caller = std::min(caller_peak_, 1.0f);
    // Lossy: a window that falls behind loses level updates, never turns.
    emit_to(*ctx_->host, CallLevelEvent{call_id_, caller, agent}, /*lossy=*/true);
    caller_peak_ = 0;
    if (t >= playout_end_) agent_peak_ = 0;
}

// Decides what a quiet line leads to: an early close after a closing exchange, an inactivity
// prompt, or the silence timeout. It acts only when nothing is being said, transcribed, played or
// keyed in, and not at all on calls without caller audio.
void Session::check_silence(time_point t) {
    if (!voice_in_ || response_ || stt_in_flight_ > 0 || vad_.speaking() || !playout_.drained() || barge_at_ || dtmf_) {
        return;
    }
    // Counts from the later of the last activity and the end of the agent's audio. With activity
    // at 10.0 s, playout ending at 14.2 s and now at 23.3 s, the silence is 9.1 s and counts as 9.
    const std::uint64_t silent = whole_seconds(t - std::max(last_activity_, playout_end_));
    const std::uint32_t timeout = agent_.advanced.silence_timeout_s;
    if (closing_armed_) {
        // Nine seconds are enough once the close is armed. Requiring a timeout of at least 10
        // keeps this ahead of the ordinary timeout; if a condition is missing, only that timeout
        // applies, as an armed call gets no inactivity prompts.
        if (timeout >= 10 && agent_.advanced.agent_can_hangup && silent >= 9) {
            closing_armed_ = false;
            auto lines = last_lines().value_or(i18n::Phrase());
            close_by_engine(CallStatus::resolved,
                            CallEndReason::with(EndReasonKind::closing_silence, i18n::Phrase(kSilenceClosing, silent, lines)),
                            true);
            return;
        }
    } else {
        // Settings under 5 s are raised to 5. A prompt also has to come before the timeout, so
        // with a timeout of 5 none is spoken.
        const std::uint32_t after = std::max<std::uint32_t>(agent_.advanced.inactivity_after_s, 5);
        // `kStillThere` has texts for these languages only; a call held in another one goes
        // straight on to the timeout.
        const bool core_lang = lang_ == "ro" || lang_ == "en" || lang_ == "it" || lang_ == "es";
        if (after < timeout && agent_.advanced.inactivity_prompt && silent >= after && core_lang) {
            // The counter allows two prompts: at 0 and 1 it speaks, at 2 the call is closed. As
            // silence is measured from the end of the agent's audio, a spoken prompt gives the
            // caller the full wait again.
            if (prompts_in_row_ <= 1) {
                ++prompts_in_row_;
                start_say_as(std::string(kStillThere[std::min<std::size_t>(lang_idx_, 4)]), std::nullopt,
                             SpeechKind::fixed_line);
                return;
            }
            // Resets the counter and keeps the old value for the text of the reason.
            const std::uint32_t count = std::exchange(prompts_in_row_, 0);
            close_by_engine(CallStatus::hangup,
                            CallEndReason::with(EndReasonKind::inactivity_prompts, i18n::Phrase(kPromptsUnanswered, count)),
                            true);
            return;
        }
    }
    // Unlike the closes above, this one passes false, so the goodbye line is used even when
    // replies are not spoken.
    if (silent >= timeout) {
        close_by_engine(CallStatus::hangup,
                        CallEndReason::with(EndReasonKind::silence_timeout, i18n::Phrase(kNothingSaid, silent)), false);
    }
}

// ---- carrying out an end ---------------------------------------------------------------------

std::optional<TransferRequest> Session::execute_end(PendingEnd pending) {
    // A hangup needs nothing from the transport and ends here. A transfer is parked in
    // `transferring_` until its result arrives, and no end is recorded before then.
    if (std::holds_alternative<Hangup>(pending.action)) {
        end(pending.status, std::nullopt, std::move(pending.reason));
        return std::nullopt;
    }
    auto& transfer = std::get<Transfer>(pending.action);
    set_phase(CallPhase::transferring, transfer.note);
    transferring_ = std::move(pending);
    if (!transport_) {
        // Takes the same path as a transfer that was tried and failed. `transferring_` must
        // already be set, because `transfer_finished` ignores a result without it.
        transfer_finished(vortell::fail(AppError::make(ErrorCode::internal, i18n::Phrase(kNoTransport))));
        return std::nullopt;
    }
    // The target is read from `transferring_` because `transfer` refers into `pending`, which has
    // been moved from.
    return TransferRequest{transport_, std::get<Transfer>(transferring_->action).target};
}

void Session::transfer_finished(const Result<void>& result) {
    // A result with no transfer under way, such as a second one for the same transfer, is ignored.
    if (!transferring_) return;
    PendingEnd pending = std::move(*transferring_);
    transferring_.reset();
    const auto& transfer = std::get<Transfer>(pending.action);
    // A rescue is a transfer made because the agent could not go on. It uses the same steps but
    // different notices, and it keeps the original error in what is stored.
    const bool rescued = pending.reason.kind == EndReasonKind::rescued;
    const std::string masked = util::mask_phone(transfer.target);
    if (result) {
        if (!rescued) {
            std::string note = transfer.note ? ": " + *transfer.note : std::string();
            ctx_->host->notify(NotifyKind::transfer, std::string(kTransferredTitle.get()),
                               i18n::format(kTransferredBody, agent_.name, masked, note));
            end(CallStatus::transferred, std::nullopt, std::move(pending.reason));
        } else {
            // Reads the reason's detail, so it has to stay ahead of the `end` below, which moves
            // the reason away.
            ctx_->host->notify(NotifyKind::call_failed, std::string(kRescuedTitle.get()),
                               i18n::format(kRescuedBody, agent_.name, pending.reason.detail.value_or(""), masked));
            std::optional<i18n::Phrase> message;
            // The call counts as transferred, yet the error that led to the rescue is stored with
            // it.
            if (fatal_) message = fatal_->error.said();
            end(CallStatus::transferred, std::move(message), std::move(pending.reason));
        }
        return;
    }
    // A failed transfer ends the call as an error, rescued or not. After a failed rescue the
    // message carries both errors, the original one first.
    const i18n::Phrase message = rescued ? i18n::Phrase(kRescueFailed, fatal_ ? fatal_->error.said() : i18n::Phrase(),
                                                        result.error().said())
                                          : i18n::Phrase(kTransferFailed, result.error().said());
    if (rescued) session_logger().warn("apel {}: {}", call_id_, message.str());
    auto reason = CallEndReason::with(EndReasonKind::error, message);
    end(CallStatus::error, std::move(message), std::move(reason));
}

}  // namespace vortell::engine
