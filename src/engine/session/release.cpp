// The agent's speech: starting a reply, queueing what it reports, releasing it into the playout
// when its audio may reach the caller (so the stored transcript and the history follow what the
// caller heard), and the 20 ms pacing step that hands the transport its next slice.
#include <algorithm>
#include <cmath>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "engine/common/log_impl.h"
#include "engine/finish/redact.h"
#include "engine/session/session.h"
#include "engine/common/text_chars.h"

namespace vortell::engine {

using models::CallEndReason;
using models::CallStatus;
using models::EndReasonKind;
using models::PipelineStage;
using models::TurnRole;

std::optional<std::string> Session::speech_lang() const {
    static constexpr std::string_view kTags[] = {"ro-RO", "en-US", "it-IT", "es-ES"};
    // Only the four indexed languages have a tag: index 1 gives "en-US", index 4 gives none.
    if (lang_idx_ > 3) return std::nullopt;
    return std::string(kTags[lang_idx_]);
}

// Gathers what a reply needs from the session's state at this moment, so a change to history_,
// tools_ or the chains must come before the call to count for that reply.
RespArgs Session::resp_args(std::optional<std::string> say_text, SpeechKind kind) {
    RespArgs args;
    // Each reply gets a new id. on_resp compares it with response_->id, so once reply 5 has
    // replaced reply 4, events marked 4 are recognised as late.
    args.id = ++reply_counter_;
    args.say_text = std::move(say_text);
    args.kind = kind;
    args.conversation = history_;
    args.tools = tools_;
    args.doc_ids = agent_.knowledge_doc_ids;
    args.goodbye = goodbye_line();
    args.call_lang = lang_;
    args.speech_lang = speech_lang();
    args.agent_id = agent_id_;
    args.transfer_number = agent_.advanced.transfer_number;
    if (chains_.stt) args.stt_primary = chains_.stt->primary();
    args.temperature = agent_.advanced.llm_temperature;
    // An index without a tag falls back to 0 here; call_lang still carries the call's actual code.
    args.lang = lang_idx_ > 3 ? 0 : lang_idx_;
    args.speech_speed = speech_speed(agent_.advanced.tts_speed);
    args.started = started_;
    args.llm = chains_.llm;
    args.tts = chains_.tts;
    args.ctx = ctx_;
    args.internal = internal_;
    args.lang_kit = lang_kit_;
    args.lang_prompts = lang_prompts_;
    return args;
}

void Session::start_llm() {
    cancel_reply();
    RespArgs args = resp_args(std::nullopt, SpeechKind::reply);
    set_phase(CallPhase::thinking);
    ResponseState state;
    // The id is copied before args is moved into start(). The state keeps the task whose token the
    // running reply was given.
    state.id = args.id;
    state.kind = SpeechKind::reply;
    ctx_->replies->start(ctx_->executor, std::move(args), state.task.token());
    response_ = std::move(state);
}

void Session::start_say_as(std::string text, std::optional<PendingEnd> end, SpeechKind kind) {
    cancel_reply();
    // Overwritten only when an end is given, so a line spoken without one leaves an earlier
    // pending end in place.
    if (end) pending_end_ = std::move(end);
    RespArgs args = resp_args(std::move(text), kind);
    ResponseState state;
    state.id = args.id;
    // A fixed line skips the wait in release_audio and does not change closing_armed_ in
    // apply_step.
    state.fixed = true;
    state.kind = kind;
    ctx_->replies->start(ctx_->executor, std::move(args), state.task.token());
    response_ = std::move(state);
}

// ---- reply events -----------------------------------------------------------------------------

void Session::on_resp(internal::Resp r) {
    const bool current = response_ && response_->id == r.resp_id;
    if (!current) {
        // A reply that was replaced: only its usage still counts.
        if (auto* u = std::get_if<resp::LlmUsage>(&r.event)) cost_.llm.push_back({u->served_by, u->usage});
        if (auto* s = std::get_if<resp::SentenceSpoken>(&r.event)) cost_.tts.push_back({s->stage, s->chars, s->audio_ms});
        return;
    }
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, resp::Phase>) {
                if (e.phase == CallPhase::tool) {
                    // The tool timers start before the barge-in check below, so they run even when
                    // the phase is not shown.
                    typing_.tool_started(r.resp_id, e.detail.value_or(""), now());
                    filler_tool_started(e.detail.value_or(""));
                }
                if (barge_at_) return;
                // Once the reply is released, a return to thinking is ignored because the caller
                // is already hearing it. Before that, thinking is shown only while the agent is
                // not audible.
                if (response_->released) {
                    if (e.phase != CallPhase::thinking) set_phase(e.phase, e.detail);
                } else if (e.phase != CallPhase::thinking || !agent_audible()) {
                    set_phase(e.phase, e.detail);
                }
            } else if constexpr (std::is_same_v<E, resp::Partial>) {
                // A step empties the text, so this stamps the first partial after each step, not
                // only the first of the reply.
                if (response_->text.empty()) response_->first_text_ms = static_cast<std::uint64_t>(ms_since_start());
                response_->text = e.text;
                // Only the emitted copy is redacted; response_->text keeps the words as they came.
                std::string shown = agent_.privacy.redact_sensitive ? redact(e.text) : e.text;
                ctx_->emit(CallPartialEvent{call_id_, TurnRole::agent, std::move(shown)});
            } else if constexpr (std::is_same_v<E, resp::SentenceStarted>) {
                typing_.sentence_begun();
                response_->queue.push_back(chunk::Sentence{std::move(e.text)});
            } else if constexpr (std::is_same_v<E, resp::Audio>) {
                if (e.samples.empty()) return;
                response_->queue.push_back(chunk::Audio{std::move(e.samples)});
                // Paces at once instead of waiting for the next tick. This can release the queue,
                // so the reply's state is not touched afterwards.
                pace();
            } else if constexpr (std::is_same_v<E, resp::Step>) {
                typing_.clear_tool_started();
                fillers_.tool_since.reset();
                response_->text.clear();
                // The result queues behind the audio that came before it, so turns and history are
                // written only when that audio is released.
                response_->queue.push_back(chunk::Step{std::move(e.result)});
                release_audio();
            } else if constexpr (std::is_same_v<E, resp::LlmUsage>) {
                cost_.llm.push_back({e.served_by, e.usage});
            } else if constexpr (std::is_same_v<E, resp::SentenceSpoken>) {
                typing_.sentence_voiced();
                cost_.tts.push_back({e.stage, e.chars, e.audio_ms});
            } else if constexpr (std::is_same_v<E, resp::Done>) {
                response_->queue.push_back(chunk::Done{std::move(e.end)});
                release_audio();
            } else if constexpr (std::is_same_v<E, resp::Failed>) {
                // The reply is cleared before fail() runs; the error lives in r, not in response_,
                // so it is still valid.
                response_.reset();
                fail(std::move(e.error), e.stage);
            }
        },
        r.event);
}

// ---- release ------------------------------------------------------------------------------------

bool Session::release_must_wait() const {
    // Relies on response_ being set, which release_audio checks first.
    if (dictation_until_ && now() < *dictation_until_) return true;
    // Caller speech holds a reply back only if the agent may be interrupted, no barge-in is under
    // way and the playout is paused or drained. While earlier agent audio is still playing, this
    // test does not hold it.
    if (vad_.speaking() && agent_.advanced.interruptible && !barge_at_ && (playout_.paused() || playout_.drained())) {
        return true;
    }
    // Waits while the named utterance is still listed in utt_tags_.
    if (response_->wait_for && utt_tags_.contains(*response_->wait_for)) return true;
    return false;
}

void Session::release_audio() {
    if (!response_ || response_->queue.empty()) return;
    // The wait applies only until the first audio is released. After that the rest of the reply
    // flows through, even if the caller starts to speak.
    if (!response_->released && !response_->fixed && release_must_wait()) return;
    // The queue is taken out first because apply_done clears response_ and may start another reply
    // with its own queue, which this loop must not touch.
    std::vector<Chunk> queue = std::move(response_->queue);
    response_->queue.clear();
    const SpeechKind kind = response_->kind;
    for (auto& c : queue) {
        if (auto* s = std::get_if<chunk::Sentence>(&c)) {
            playout_.begin(kind, std::move(s->text));
        } else if (auto* a = std::get_if<chunk::Audio>(&c)) {
            if (response_ && !response_->released) {
                // The first audio marks the reply as released and ends the dictation hold and the
                // filler wait. A sentence without audio does not.
                response_->released = true;
                fillers_.since.reset();
                dictating_ = false;
                dictation_until_.reset();
            }
            // Audio with no segment open gets one with empty text, so that append has somewhere to
            // put it.
            if (playout_.segments().empty()) playout_.begin(SpeechKind::reply, {});
            playout_.append(a->samples);
        } else if (auto* st = std::get_if<chunk::Step>(&c)) {
            if (st->result) apply_step(*st->result);
        } else if (auto* d = std::get_if<chunk::Done>(&c)) {
            apply_done(std::move(d->end));
            // response_ may now be empty or belong to a new reply, so nothing after Done is
            // handled.
            return;
        }
    }
}

void Session::apply_step(StepResult& step) {
    const std::string spoken(util::trim(step.spoken));
    if (!spoken.empty()) {
        // Armed only when the caller has had at least one turn and the agent's words expect no
        // answer. Fixed lines leave it unchanged.
        if (response_ && !response_->fixed) closing_armed_ = caller_turns_ >= 1 && !expects_reply(spoken);
        expect_ = classify_ask(spoken);
        if (step.first_token_ms) latencies_.add(PipelineStage::llm, step.llm_on_backup, *step.first_token_ms);
        if (step.first_audio) latencies_.add(PipelineStage::tts, step.first_audio->on_backup, step.first_audio->ms);
        models::TurnMeta meta;
        meta.llm_ms = step.first_token_ms;
        if (step.first_audio) meta.tts_ms = step.first_audio->ms;
        persist_turn(TurnRole::agent, spoken, static_cast<std::int64_t>(step.at_ms), meta);
        ++agent_turns_;
    }
    // The message goes in before its tool results, since chat models expect each result after the
    // message that asked for it.
    history_.push_back(std::move(step.message));
    for (const ToolRecord& t : step.tools) {
        // Kept in every UI language (the model was given the call's), each cut on its own.
        auto first = [&](std::size_t n) {
            return t.said.changed([n](const std::string& s) { return text::first_chars(s, n); });
        };
        models::TurnMeta meta;
        meta.tool_name = t.name;
        meta.tool_args = t.arguments;
        // Three lengths of one result: up to 2000 characters in the turn's metadata, 300 in its
        // text, and the uncut t.result in the history for the model.
        meta.tool_result = first(2000).stored();
        meta.tool_ok = t.ok;
        persist_turn(TurnRole::tool, i18n::Phrase::verbatim(t.name + " → ").then(first(300)),
                     static_cast<std::int64_t>(step.at_ms), meta);
        history_.push_back(providers::ChatMessage::tool_result(t.id, t.result));
    }
    // Comes last so that this step's turns are stored before the language, tools and system
    // message change.
    if (step.lang_switch) apply_lang_switch(*step.lang_switch);
}

void Session::apply_done(std::optional<EndAction> end_action) {
    // Cleared first, so the code below sees no reply in progress.
    response_.reset();
    fillers_.since.reset();
    fillers_.tool_since.reset();
    last_activity_ = now();
    if (end_action) {
        // An end action that is not a hangup is taken as a transfer, which sets both the reason
        // and the final status.
        const bool hangup = std::holds_alternative<Hangup>(*end_action);
        const EndReasonKind kind = hangup ? EndReasonKind::agent_hangup : EndReasonKind::transferred;
        const auto lines = last_lines();
        auto reason = lines ? CallEndReason::with(kind, *lines) : CallEndReason::with(kind, std::nullopt);
        session_logger().info("apel {}: agentul încheie apelul — {}", call_id_, reason.describe());
        // Replaces a pending end set earlier, for example by start_say_as.
        pending_end_ = PendingEnd{std::move(*end_action), hangup ? CallStatus::resolved : CallStatus::transferred,
                                  std::move(reason)};
    }
    if (!pending_end_) {
        if (!queued_texts_.empty()) {
            // Texts queued during the reply become separate user messages answered together: two
            // texts give two messages and one new reply.
            for (auto& t : queued_texts_) history_.push_back(providers::ChatMessage::user(std::move(t)));
            queued_texts_.clear();
            start_llm();
        } else if (stt_in_flight_ == 0 && !barge_at_) {
            // Reached only with no transcription in flight and no barge-in; otherwise the phase
            // stays as it is.
            set_phase(CallPhase::listening);
        }
        return;
    }
    // A call that is about to end does not stay in a barge-in, so that is resolved before the
    // phase moves to ending.
    if (barge_at_) resume_after_barge();
    set_phase(CallPhase::ending);
}

// ---- pacing -------------------------------------------------------------------------------------

void Session::on_frames(bool all) {
    // Frames held for the speech model's answers (the engine's batch ran since), then the audio
    // that came meanwhile.
    if (vad_.waiting() > 0) run_detector();
    take_caller_audio(all);
}

// Caller audio is handled before pacing, so the release checks see the current speech state. The
// filler hook runs last, after this tick's audio has gone out.
void Session::on_pace_tick(bool clock_late) {
    on_frames(clock_late);
    pace();
    // Caller audio of this tick that no agent audio went with goes into the recording alone.
    if (recorder_) recorder_->commit();
    if (ctx_->hooks.maybe_filler) ctx_->hooks.maybe_filler(*this);
}

// Runs on each tick and also when reply audio arrives. One reading of the clock serves the
// playout, the typing sound and the end estimate, so they agree within a step.
void Session::pace() {
    release_audio();
    const time_point t = now();
    playout_.pump(t, pump_);
    if (typing_.enabled()) {
        audio::TypingCtx tctx;
        if (response_) tctx.turn = response_->id;
        tctx.agent_audio_pending = playout_.heard() < playout_.queued();
        // True when reply audio has arrived but is still held in the queue by release_must_wait.
        tctx.reply_audio_waiting =
            response_ && std::any_of(response_->queue.begin(), response_->queue.end(),
                                     [](const Chunk& c) { return std::holds_alternative<chunk::Audio>(c); });
        // The typing sound is held while the caller speaks or dictates, during a barge-in or
        // transcription, and once the call is to end.
        tctx.hold = vad_.speaking() || barge_at_ || pending_end_ || stt_in_flight_ > 0 ||
                    (dictation_until_ && t < *dictation_until_);
        typing_.render(t, tctx, pump_, typing_out_);
        if (!typing_out_.send.empty() && transport_) transport_->send_audio(typing_out_.send);
        if (!typing_out_.heard.empty()) {
            if (recorder_) recorder_->agent_heard(typing_out_.heard);
            if (tap_ && tap_->listening()) tap_->agent_heard(typing_out_.heard);
        }
    }
    // What is sent and what is heard are handled apart: the transport gets the first, while the
    // recorder and the tap get the second.
    if (!pump_.send.empty()) {
        if (transport_) transport_->send_audio(pump_.send);
        agent_peak_ = std::max(agent_peak_, level_of(pump_.send));
        // A pending end keeps its own phase even while the last words play.
        if (phase_ != CallPhase::speaking && !pending_end_) set_phase(CallPhase::speaking);
    }
    if (!pump_.heard.empty()) {
        if (recorder_) recorder_->agent_heard(pump_.heard);
        if (tap_ && tap_->listening()) tap_->agent_heard(pump_.heard);
        last_activity_ = now();
    }
    if (playout_.paused()) {
        playout_end_ = t;
    } else if (playout_.heard() < playout_.queued()) {
        const std::size_t remaining = playout_.queued() - playout_.heard();
        // At 16 kHz a sample lasts 62.5 µs, written as 125 / 2 to stay in integers: 320 samples
        // left give 20,000 µs, so the end is 20 ms away.
        playout_end_ = t + std::chrono::microseconds(static_cast<std::int64_t>(remaining) * 125 / 2);
    } else if (!response_) {
        // Reset only when all audio has been heard and no reply is in progress; a reply still
        // being prepared keeps the playout as it is.
        playout_.reset();
    }
    // The agent has fallen silent: the phase says so once the caller has heard the last frame
    // (thinking while a reply is still being prepared, as after a filler). Between the sentences
    // of a reply already heard it stays speaking.
    if (phase_ == CallPhase::speaking && !pending_end_ && !barge_at_ && playout_.drained() &&
        !(response_ && response_->released)) {
        set_phase(response_ || stt_in_flight_ > 0 ? CallPhase::thinking : CallPhase::listening);
    }
}

}  // namespace vortell::engine
