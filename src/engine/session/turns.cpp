// What the session's own tasks report (transcripts, failures, provider switches, reply events,
// filler clips) and the caller's side of the turn: which transcripts are dropped, held back,
// passed on with a doubt, which stop the agent, and when a transcript becomes a caller turn that
// the agent answers. Also the one path that stores a turn and announces it ("call:turn").
#include <algorithm>
#include <cmath>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/calls.h"
#include "engine/common/log_impl.h"
#include "engine/finish/redact.h"
#include "engine/session/session.h"
#include "engine/speech/stt_filter.h"

namespace vortell::engine {

using models::CallEndReason;
using models::CallSource;
using models::CallStatus;
using models::EndReasonKind;
using models::PipelineStage;
using models::TurnRole;

namespace {

constexpr i18n::Text kCallerKeptTalking{"Clientul a continuat", "Caller kept talking", "Il chiamante ha continuato",
                                        "Quien llama ha seguido hablando"};
constexpr i18n::Text kSwitched{"Etapa {} a trecut pe rezervă ({})", "{} switched to backup ({})",
                               "{} è passato alla riserva ({})", "{} ha pasado a la reserva ({})"};
// Indexed by lang_idx_, with the first entry standing in for an index above 3. mark_heard writes
// the marker into the model's history and also tests for it at the end of a message, so a changed
// wording must serve both uses.
constexpr std::string_view kInterruptedMarker[] = {
    "[întrerupt de client; restul nu s-a auzit]", "[interrupted by the caller; the rest was not heard]",
    "[interrotto dal chiamante; il resto non è stato sentito]", "[interrumpido por quien llama; el resto no se oyó]"};

// Measured between utterance keys, not against the clock. The test in on_transcript is ">=
// kHeldJoinMax + 1", so a gap of exactly 8000 still joins and 8001 drops the fragment.
constexpr std::int64_t kHeldJoinMax = 8000;  // a held fragment older than this is dropped

models::TurnMeta caller_meta(std::optional<std::uint32_t> stt_ms) {
    models::TurnMeta meta;
    meta.stt_ms = stt_ms;
    return meta;
}

}  // namespace

// ---- storing a turn ---------------------------------------------------------------------------

void Session::persist_turn(TurnRole role, std::string text, std::int64_t at_ms, models::TurnMeta meta) {
    persist_turn(role, i18n::Phrase::verbatim(std::move(text)), at_ms, std::move(meta));
}

// Masking comes before everything else here, so the live info, the stored form and the event carry
// the same masked words. The model's history is filled separately by the callers and does not pass
// through this masking.
void Session::persist_turn(TurnRole role, const i18n::Phrase& text, std::int64_t at_ms, models::TurnMeta meta) {
    // Masked language by language, so a turn read later shows the masks of the reader's language.
    i18n::Phrase said = agent_.privacy.redact_sensitive ? redacted(text) : text;
    // A line longer than a stored phrase's sentences may be (a text pasted into a chat test) keeps
    // the masks of the moment: a reader reads a form whole only within that bound.
    if (said.str().size() > i18n::kMaxStoredChars) said = i18n::Phrase::verbatim(said.str());
    {
        // The lock covers only the live info. It is released before keep_turn, so the write and
        // the event run without holding it.
        std::lock_guard lock(live_->mu);
        if (role == TurnRole::agent) live_->info.last_agent_text = said;
        if (role == TurnRole::caller) live_->info.last_caller_text = said;
    }
    // The stored form never begins with a stored phrase's mark, whatever the words begin with:
    // words with nothing masked are kept as they are, and read as they are.
    keep_turn(role, said.stored(), said.str(), at_ms, std::move(meta));
}

// Unlike persist_turn, a note is neither masked here nor copied into the live "last text" fields,
// so a caller of this method must pass text that may be kept as it is.
void Session::persist_note(const i18n::Phrase& text, std::int64_t at_ms, models::TurnMeta meta) {
    keep_turn(TurnRole::tool, text.stored(), text.str(), at_ms, std::move(meta));
}

// Takes the same words in two forms: "kept" goes to the writer, "shown" goes into the event. The
// event is emitted on every path, whether the turn was written, postponed, refused or not to be
// written at all.
void Session::keep_turn(TurnRole role, const std::string& kept, std::string shown, std::int64_t at_ms,
                        models::TurnMeta meta) {
    // A provisional turn with index 0, replaced below only when the writer hands back a stored
    // one. meta is copied, not moved, because append_turn still needs the tool result in its
    // stored form while the event's copy is turned into the shown form.
    models::CallTurn turn{call_id_, 0, role, std::move(shown), at_ms, meta};
    if (turn.meta.tool_result) turn.meta.tool_result = i18n::shown(*turn.meta.tool_result);
    if (!agent_.privacy.no_personal_data) {
        // Kept in memory while the disk is full (no index until it is written).
        auto stored = ctx_->writer->append_turn(call_id_, role, kept, at_ms, meta);
        if (!stored) {
            session_logger().error("motor: nu am putut salva replica: {}", stored.error().message);
        } else if (*stored) {
            turn = std::move(**stored);
        }
    }
    ctx_->emit(CallTurnEvent{call_id_, std::move(turn)});
}

// ---- internal messages ------------------------------------------------------------------------

void Session::on_internal(Internal message) {
    // The chain has no final else, so a message type added to the variant without a branch here
    // compiles and is silently ignored.
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, internal::Transcript>) {
                on_transcript(std::move(m));
            } else if constexpr (std::is_same_v<M, internal::SttFailed>) {
                // A failed utterance brings no transcript, so the work on_transcript would have
                // done happens here: the in-flight count drops and the tag is released. Both come
                // before fail(), which may end the call or start a transfer.
                if (stt_in_flight_ > 0) --stt_in_flight_;
                forget_utterance(m.utt_at_ms);
                fail(std::move(m.error), PipelineStage::stt);
            } else if constexpr (std::is_same_v<M, internal::Switched>) {
                on_switched(m.sw);
            } else if constexpr (std::is_same_v<M, internal::Resp>) {
                on_resp(std::move(m));
            } else if constexpr (std::is_same_v<M, internal::FillerReady>) {
                on_filler_ready(std::move(m.clip));
            }
        },
        message);
}

void Session::forget_utterance(std::int64_t key) {
    auto it = utt_tags_.find(key);
    if (it == utt_tags_.end()) return;
    // An utterance of a barge pause that will never be judged no longer holds the pause.
    if (it->second.tag == UttTag::paused && barge_at_ && barge_pending_ > 0) --barge_pending_;
    utt_tags_.erase(it);
}

void Session::on_switched(const providers::Switch& sw) {
    session_logger().warn("apel {}: {} a trecut pe rezervă {} ({})", call_id_, models::stage_label(sw.stage), sw.to.provider, sw.cause);
    if (sw.stage == PipelineStage::stt) {
        // The old live stream is dropped and its fed count zeroed before a new one opens, so the
        // new stream does not start with the old one's progress.
        live_stt_.reset();
        live_fed_ = 0;
        open_live_stt();
    }
    // The phase stays the same; it is set again only to publish the detail text about the switch.
    set_phase(phase_, i18n::format(kSwitched, models::stage_label(sw.stage), sw.to.provider));
}

// Order matters here: count and cost first, then the verdict, then the utterance's tag, then
// joining with a held fragment, and only then the decision. Every later test therefore sees the
// joined text, key and voiced time.
void Session::on_transcript(internal::Transcript t) {
    if (stt_in_flight_ > 0) --stt_in_flight_;
    const bool backup = chains_.stt && !providers::same_choice(t.served_by, chains_.stt->primary());
    latencies_.add(PipelineStage::stt, backup, t.latency_ms);
    // Recorded before the verdict, so a transcript that is discarded or held still counts towards
    // cost and latency.
    cost_.stt.push_back({t.served_by, t.audio_ms});
    std::string text(util::trim(t.text));
    const std::uint8_t script_lang = agent_.languages.empty() ? lang_idx_ : 4;
    const TranscriptVerdict verdict =
        assess(text, t.logprob.has_value(), t.tokens, script_lang, t.logprob.value_or(0.0f));
    const bool clear = verdict == TranscriptVerdict::clear;
    const bool discard = verdict == TranscriptVerdict::discard;

    UttEntry entry;
    // The tag is taken out as it is read, so each one serves a single transcript; an unknown key
    // leaves the default entry.
    if (auto it = utt_tags_.find(t.utt_at_ms); it != utt_tags_.end()) {
        entry = it->second;
        utt_tags_.erase(it);
    }
    std::int64_t key = t.utt_at_ms;
    // The exchange empties held_, and only the last branch puts it back. Example: a fragment with
    // key 10000 and 400 ms voiced, then a clear text with key 15000 and 300 ms, gives one text
    // with key 10000 and 700 ms. That passes the 601 ms limit below, which neither part reaches
    // alone.
    if (auto held = std::exchange(held_, std::nullopt)) {
        if (key - held->key >= kHeldJoinMax + 1) {
            // too old: dropped
        } else if (clear && !text.empty()) {
            text = held->text + " " + text;
            entry.voiced_ms += held->voiced_ms;
            key = held->key;
        } else {
            // An unclear or empty transcript is not joined; the fragment waits for the next one.
            held_ = std::move(held);
        }
    }

    // Once an end is pending, on_caller_turn only stores the words, so the tag no longer decides
    // anything. Doubtful text is kept with its mark and discarded text leaves no turn.
    if (pending_end_) {
        // The pause's count still drops, so a pause running under the pending end can expire.
        if (entry.tag == UttTag::paused && barge_at_ && barge_pending_ > 0) --barge_pending_;
        if (clear) on_caller_turn(text, std::nullopt, key, t.latency_ms);
        else if (!discard) on_caller_turn(text + " (?)", std::nullopt, key, t.latency_ms);
        return;
    }
    auto unclear = [&] {
        session_logger().info("apel {}: replică neclară ({}), agentul cere repetarea", call_id_, static_cast<int>(verdict));
        // Two texts leave here: the stored turn shows the words with "(?)", while the model gets
        // the wording from unclear_for_llm. This path skips accept, so the dictation state stays
        // as it was.
        on_caller_turn(text + " (?)", unclear_for_llm(text, lang_idx_), key, t.latency_ms);
    };
    auto discarded = [&] {
        if (!text.empty()) session_logger().debug("apel {}: transcriere ignorată (halucinație pe zgomot)", call_id_);
        after_discarded_utterance();
    };

    switch (entry.tag) {
        case UttTag::plain:
            if (clear) accept(text, key, t.latency_ms);
            else if (discard) discarded();
            else unclear();
            return;
        case UttTag::over:
            if (clear) {
                if (is_line_check(text)) {
                    // The caller's words reach the log only when the agent keeps personal data,
                    // and then masked as the agent asks.
                    if (agent_.privacy.no_personal_data) {
                        session_logger().info("apel {}: o replică peste salut, fără răspuns separat", call_id_);
                    } else {
                        session_logger().info("apel {}: „{}” peste salut, fără răspuns separat", call_id_,
                                      agent_.privacy.redact_sensitive ? redact_in(text, i18n::UiLanguage::ro) : text);
                    }
                    // Returns without storing a turn or starting a reply; the log line is the only
                    // trace.
                    return;
                }
                accept(text, key, t.latency_ms);
            } else if (discard) {
                discarded();
            } else if (entry.in_opening) {
                session_logger().info("apel {}: replică neclară înainte / în timpul salutului, fără răspuns separat", call_id_);
                // Stored directly rather than through on_caller_turn, so it is not counted as a
                // caller turn, does not disturb a running reply and never reaches the model.
                persist_turn(TurnRole::caller, text + " (?)", key, caller_meta(t.latency_ms));
            } else {
                unclear();
            }
            return;
        case UttTag::paused: break;
    }

    // Stays false when no barge pause is running, even if the last pause followed a question.
    bool after_question = false;
    if (barge_at_) {
        if (barge_pending_ > 0) --barge_pending_;
        after_question = barge_after_question_;
    }
    // One reason is enough: more than 600 ms voiced (held fragments included), a pause that
    // followed a question, or a stop word however short.
    const bool interrupts = entry.voiced_ms >= 601 || after_question || has_stop_word(text);
    enum class Decision { hold, resume, barge } decision;
    // The order of the tests decides. A line check in the opening is held even after a question,
    // and an unclear text never interrupts, however long it was. A backchannel normally lets the
    // agent go on, but after a question it counts as the answer.
    if (entry.in_opening && clear && is_line_check(text)) {
        decision = Decision::hold;
    } else if (!clear) {
        decision = Decision::resume;
    } else if (is_backchannel(text)) {
        decision = after_question ? Decision::barge : Decision::hold;
    } else {
        decision = interrupts ? Decision::barge : Decision::hold;
    }
    if (decision == Decision::hold) {
        // Kept only while more speech is being heard or transcribed, since otherwise nothing is on
        // its way to join it. A text not kept here is dropped without a stored turn. Either way
        // the agent resumes.
        if (vad_.speaking() || stt_in_flight_ > 0) held_ = HeldFragment{text, key, entry.voiced_ms};
        decision = Decision::resume;
    }
    if (decision == Decision::resume) {
        if (barge_at_) {
            std::string note = "fără vorbire clară";
            // The note follows the privacy settings: no words at all without personal data,
            // otherwise the words, masked if asked.
            if (clear) {
                note = agent_.privacy.no_personal_data
                           ? std::string("confirmare")
                           : "confirmare „" +
                                 (agent_.privacy.redact_sensitive ? redact_in(text, i18n::UiLanguage::ro) : text) + "”";
            }
            // With a pause running, barge_was_false takes over. Without one, the phase returns to
            // listening only if no reply, transcription or audio is still active.
            barge_was_false(note);
        } else if (!response_ && stt_in_flight_ == 0 && !agent_audible()) {
            set_phase(CallPhase::listening);
        }
        return;
    }
    // A reply not yet released and not audible is left alone here; on_caller_turn then cancels it
    // or, if it is fixed, queues the new text behind it.
    if (barge_at_ || agent_audible() || (response_ && response_->released)) barge_in();
    accept(text, key, t.latency_ms);
}

// Reached only with clear transcripts. The dictation state is set before on_caller_turn, which may
// start the model at once. Digits at the end extend the wait to 2300 ms (high) or 1600 ms after
// the end of speech; any other ending clears a wait left by an earlier turn.
void Session::accept(const std::string& text, std::int64_t key, std::uint32_t latency_ms) {
    using models::DictationPatience;
    const auto patience = agent_.advanced.conversation.dictation_patience;
    if (patience != DictationPatience::off) {
        dictating_ = ends_with_digits(text);
        if (dictating_) {
            dictation_until_ = speech_end_ + std::chrono::milliseconds(patience == DictationPatience::high ? 2300 : 1600);
        } else {
            dictation_until_.reset();
        }
    } else {
        dictating_ = false;
        dictation_until_.reset();
    }
    on_caller_turn(text, std::nullopt, key, latency_ms);
}

void Session::on_caller_turn(std::string text, std::optional<std::string> model_text, std::int64_t at_ms,
                             std::optional<std::uint32_t> stt_ms) {
    // A turn arriving after the decision to end is stored, but touches no counters, filler state,
    // history or reply.
    if (pending_end_) {
        session_logger().info("apel {}: replică sosită după decizia de închidere, fără răspuns", call_id_);
        persist_turn(TurnRole::caller, std::move(text), at_ms, caller_meta(stt_ms));
        return;
    }
    ++caller_turns_;
    closing_armed_ = false;
    fillers_.played = false;
    fillers_.tool_since.reset();
    // Without voice input there is no end of speech to measure a filler's delay from, so it stays
    // unset.
    fillers_.since = voice_in_ ? std::optional(speech_end_) : std::nullopt;
    prompts_in_row_ = 0;
    // Must come before persist_turn, which moves text away.
    std::string for_model = model_text ? std::move(*model_text) : text;
    persist_turn(TurnRole::caller, std::move(text), at_ms, caller_meta(stt_ms));
    // A released reply goes through stop_speaking, which records what was said in the history
    // before the new user message is added. An unreleased one is cancelled without a trace, so the
    // earlier user message stays unanswered and the next reply sees both.
    if (response_ && !response_->fixed) {
        if (response_->released) {
            stop_speaking(std::string(kCallerKeptTalking.get()));
        } else {
            response_->task.cancel();
            response_.reset();
        }
    }
    if (!response_) {
        history_.push_back(providers::ChatMessage::user(std::move(for_model)));
        start_llm();
    } else {
        // Only a fixed reply can still be here. It is not interrupted, and the text waits in the
        // queue instead of entering the history now.
        queued_texts_.push_back(std::move(for_model));
    }
}

void Session::after_discarded_utterance() {
    // A user message at the end of the history has no answer yet, for example because its reply
    // was cancelled when more speech came. As the new speech proved to be noise, the model is
    // started again for it, provided nothing is still being transcribed or played.
    const bool caller_last = !history_.empty() && history_.back().role == providers::ChatRole::user;
    if (!response_ && caller_last) {
        if (!pending_end_ && stt_in_flight_ == 0 && playout_.drained()) start_llm();
        return;
    }
    if (response_ || stt_in_flight_ > 0) return;
    if (!agent_audible()) set_phase(CallPhase::listening);
}

// ---- the agent's speech cut short --------------------------------------------------------------

void Session::stop_speaking(std::string detail) {
    pace();
    if (!playout_.paused() && transport_) transport_->clear();
    // Read before the playout is reset, which discards these counts. Example: 3000 heard of 12000
    // queued gives 0.25. When everything was heard the value is 0, but then "unheard" is false and
    // it is not used.
    const float fraction = playout_.heard() < playout_.queued() && playout_.queued() > 0
                               ? static_cast<float>(playout_.heard()) / static_cast<float>(playout_.queued())
                               : 0.0f;
    // A filler cut short changes nothing of what the history says the agent told the caller.
    const bool unheard = playout_.heard() < playout_.queued() && !playout_.rest_is(SpeechKind::filler);
    playout_.reset();
    barge_at_.reset();
    playout_end_ = now();
    agent_peak_ = 0;
    fillers_.since.reset();
    fillers_.tool_since.reset();
    if (auto r = std::exchange(response_, std::nullopt)) {
        r->task.cancel();
        // Text of a reply whose audio never started (the caller heard at most a filler) was not said.
        std::string said(r->released ? util::trim(r->text) : std::string_view{});
        if (!said.empty()) {
            // The history gets the text with a trailing ellipsis, while the stored turn gets it
            // plain with the interrupted flag. The copy for the history is made before said is
            // moved.
            history_.push_back(providers::ChatMessage::assistant(said + " …"));
            models::TurnMeta meta;
            meta.interrupted = true;
            const std::int64_t at = r->first_text_ms > 0 ? static_cast<std::int64_t>(r->first_text_ms) : ms_since_start();
            persist_turn(TurnRole::agent, std::move(said), at, meta);
        } else if (unheard) {
            // The reply had said nothing yet, so the audio cut off belongs to an earlier message,
            // which is shortened instead.
            mark_heard(fraction);
        }
    } else if (unheard) {
        mark_heard(fraction);
    }
    set_phase(CallPhase::listening, std::move(detail));
}

// Shortens the latest assistant message that has text to the share the caller heard; messages
// without text are passed over. Only the model's history changes, not the turn already stored.
void Session::mark_heard(float fraction) {
    auto it = std::find_if(history_.rbegin(), history_.rend(), [](const providers::ChatMessage& m) {
        return m.role == providers::ChatRole::assistant && !util::trim(m.content).empty();
    });
    if (it == history_.rend()) return;
    const std::string_view marker = kInterruptedMarker[lang_idx_ > 3 ? 0 : lang_idx_];
    // A message already cut is left alone, or a second interruption would count the marker among
    // the words and cut again.
    if (util::trim(it->content).ends_with(marker)) return;
    std::vector<std::string> words;
    std::string word;
    for (char c : it->content) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(word);
    if (words.empty()) return;
    const std::size_t n = words.size();
    // The share of audio is taken as the share of words, rounded up: 0.25 of 10 words is 2.5, so 3
    // are kept. The clamp keeps at least one word even when nothing was heard.
    std::size_t k = static_cast<std::size_t>(std::ceil(fraction * static_cast<float>(n)));
    k = std::clamp<std::size_t>(k, 1, n);
    std::string kept;
    for (std::size_t i = 0; i < k; ++i) {
        if (i) kept += ' ';
        kept += words[i];
    }
    it->content = fmt::format("{} … {}", kept, marker);
    if (it->tool_calls.empty()) it->blocks.reset();
}

// ---- a stage that failed for good ---------------------------------------------------------------

void Session::fail(AppError error, PipelineStage stage) {
    session_logger().warn("apel {}: {}", call_id_, error.message);
    // Tested after the log line, so later failures are still logged but cannot disturb a transfer
    // already chosen below.
    if (failed_) return;
    std::optional<std::string> provider;
    if (stage == PipelineStage::llm) provider = chains_.llm->primary().provider;
    if (stage == PipelineStage::stt && chains_.stt) provider = chains_.stt->primary().provider;
    if (stage == PipelineStage::tts && chains_.tts) provider = chains_.tts->primary().provider;
    fatal_ = Fatal{error, provider, stage};
    const bool phone = source_ == CallSource::sip || source_ == CallSource::twilio;
    // The rescue needs a phone call with no end pending, a transport able to transfer and a number
    // that is not blank. If any of these is lacking, the call ends with an error.
    if (phone && !pending_end_ && transport_) {
        const auto alert_phone = ctx_->host->settings().alert_phone;
        if (alert_phone && !util::trim(*alert_phone).empty()) {
            if (transport_->can_transfer()) {
                session_logger().warn("apel {}: robotul nu mai poate răspunde; apelul se redirecționează la proprietar", call_id_);
                failed_ = true;
                // The transfer waits for the playout to drain; a barge pause would hold it until
                // the pause's utterances are judged, which a failed stage may never do.
                drop_barge_pause();
                cancel_reply();
                live_stt_.reset();
                // Set after the reply is cancelled. From here on, late transcripts are stored
                // without an answer.
                pending_end_ = PendingEnd{Transfer{*alert_phone, std::nullopt}, CallStatus::transferred,
                                          CallEndReason::with(EndReasonKind::rescued, providers::cause_phrase(error))};
                set_phase(CallPhase::ending);
                return;
            }
            session_logger().warn("apel {}: transportul nu poate transfera; apelul nu poate fi redirecționat la proprietar",
                          call_id_);
        }
    }
    const i18n::Phrase message = error.said();
    end(CallStatus::error, message, CallEndReason::with(EndReasonKind::error, message));
}

// Unlike stop_speaking, this leaves the playout and the history untouched and stores nothing of
// the reply's text.
void Session::cancel_reply() {
    if (auto r = std::exchange(response_, std::nullopt)) r->task.cancel();
}

}  // namespace vortell::engine
