// Everything a transport or command sends into a live session: caller audio (record, monitor,
// level, detector, utterances), chat text, hang-ups and stops, transport attachment and keypad
// keys; and the barge-in pause that lets the caller interrupt the agent.
#include <algorithm>
#include <cmath>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "engine/common/log_impl.h"
#include "engine/session/session.h"

namespace vortell::engine {

using models::CallEndReason;
using models::CallStatus;
using models::EndReasonKind;

namespace {

constexpr i18n::Text kCallerOverAgent{"Clientul vorbește peste agent", "Caller is talking over the agent",
                                      "Il chiamante parla sopra l'agente", "Quien llama habla por encima del agente"};
constexpr i18n::Text kAgentResumes{"Agentul reia", "Agent resumes", "L'agente riprende", "El agente retoma"};
constexpr i18n::Text kCallerInterrupted{"Clientul a întrerupt", "Caller interrupted", "Il chiamante ha interrotto",
                                        "Quien llama ha interrumpido"};

constexpr std::uint32_t kOpeningBargeAfter = 32000;  // 2 s of opening heard

// Multiplying before dividing keeps the fraction of a second: 320 samples at 16 kHz give 320000 /
// 16000 = 20 ms, where dividing first would give 0.
std::int64_t samples_ms(std::size_t n) { return static_cast<std::int64_t>(n * 1000 / kSampleRateHz); }

}  // namespace

// `room` limits the keys kept, not the characters read, so junk between keys uses up none of it.
// Lowercase a-d do not count as keys. With room 2, "1a 2#" gives "12": the 'a' and the space are
// skipped, and the loop stops before it looks at '#'.
std::string clean_dtmf(std::string_view keys, std::size_t room) {
    std::string out;
    for (char c : keys) {
        if (out.size() >= room) break;
        if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) out.push_back(c);
    }
    return out;
}

// The brackets and wording set keypad input apart from spoken words, since flush_dtmf passes this
// text on as an ordinary caller turn. Languages without a case of their own get the Romanian text.
std::string dtmf_text(std::string_view digits, models::AgentLanguage language) {
    switch (language) {
        case models::AgentLanguage::en_us: return fmt::format("[The caller pressed on the keypad: {}]", digits);
        case models::AgentLanguage::it_it: return fmt::format("[Il chiamante ha digitato sulla tastiera: {}]", digits);
        case models::AgentLanguage::es_es: return fmt::format("[Quien llama ha marcado en el teclado: {}]", digits);
        default: return fmt::format("[Clientul a tastat pe telefon: {}]", digits);
    }
}

// ---- control messages ----------------------------------------------------------------------

void Session::on_control(SessionControl message) {
    using namespace control;
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CallerAudio>) {
                // A spilled frame is younger than everything the feed holds.
                if (m.spilled) take_caller_audio(true);
                // A frame from the inbox was never in the ring, so it has no ring position, and
                // its arrival time is the moment it is handled.
                if (voice_in_) caller_frame(m.samples, micros_now(), audio::kNoPosition);
                // Counted off only after the older ring audio has been taken. While the count is
                // above zero try_push refuses, so no newer frame can enter the ring and be taken
                // ahead of this one.
                if (m.spilled && feed_) feed_->spill_handled();
                // This moves the samples out of the message, so it must stay after caller_frame
                // has read them.
                if (frames_) frames_->give(std::move(m.samples));
            } else if constexpr (std::is_same_v<M, ChatText>) {
                std::string text(util::trim(m.text));
                // Blank chat text leaves before last_activity_ is touched: it neither counts as
                // activity nor makes a turn. The return only leaves the visitor.
                if (text.empty()) return;
                last_activity_ = now();
                on_caller_turn(std::move(text), std::nullopt, ms_since_start(), std::nullopt);
            } else if constexpr (std::is_same_v<M, Drained>) {
            } else if constexpr (std::is_same_v<M, AppHangup>) {
                app_hangup();
            } else if constexpr (std::is_same_v<M, CallerHangup>) {
                stop(EndReasonKind::caller_hangup);
            } else if constexpr (std::is_same_v<M, Stop>) {
                stop(m.kind);
            } else if constexpr (std::is_same_v<M, Attach>) {
                transport_ = std::move(m.transport);
            } else if constexpr (std::is_same_v<M, Dtmf>) {
                if (agent_.advanced.dtmf_enabled) on_dtmf(std::move(m.keys));
            } else if constexpr (std::is_same_v<M, Fault>) {
                on_clock_fault(m.why);
            } else if constexpr (std::is_same_v<M, Failed>) {
                on_transport_failed(std::move(m.error));
            }
        },
        message);
}

// With a voice, a goodbye line and no end pending, the line is spoken first and the hang-up
// travels with it as a PendingEnd. If an end is already pending, the call goes to stop() instead
// of starting a second goodbye. With nothing to say it ends here.
void Session::app_hangup() {
    std::string line = goodbye_line();
    session_logger().info("apel {}: închis din aplicație", call_id_);
    if (voice_out_ && !line.empty() && !pending_end_) {
        start_say_as(std::move(line),
                     PendingEnd{Hangup{}, CallStatus::hangup, CallEndReason::with(EndReasonKind::operator_hangup, std::nullopt)},
                     SpeechKind::fixed_line);
    } else if (pending_end_) {
        stop(EndReasonKind::operator_hangup);
    } else {
        end(CallStatus::hangup, std::nullopt, CallEndReason::with(EndReasonKind::operator_hangup, std::nullopt));
    }
}

// Keys come one per message from SIP and Twilio; the text is checked here because a transport
// or a command may send anything: only 0-9 * # A-D count, and a collection holds at most 64.
void Session::on_dtmf(std::string keys) {
    std::string clean = clean_dtmf(keys, kMaxDtmfKeys);
    // A message without one valid key must not open a collection or refresh last_activity_.
    if (clean.empty()) return;
    const time_point t = now();
    last_activity_ = t;
    // The first key opens the collection and fixes dtmf_at_ms_, which later becomes the turn's
    // time; dtmf_last_ moves on with each later message that adds keys.
    if (!dtmf_) {
        dtmf_ = std::string();
        dtmf_last_ = t;
        dtmf_at_ms_ = ms_since_start();
    }
    // Only a '#' that arrives alone closes the collection, and it is not stored. Inside a longer
    // message, such as "12#", it is appended like any other key. A lone '#' with nothing collected
    // makes no turn, because flush_dtmf drops an empty collection.
    if (clean == "#") {
        flush_dtmf();
        return;
    }
    // The inner min keeps the unsigned subtraction from wrapping. With 62 keys held and 5
    // arriving, room is 2: the first two are appended, the other three are dropped, and the full
    // collection is flushed below.
    const std::size_t room = kMaxDtmfKeys - std::min(dtmf_->size(), kMaxDtmfKeys);
    dtmf_->append(clean, 0, room);
    dtmf_last_ = t;
    if (dtmf_->size() >= kMaxDtmfKeys) flush_dtmf();
}

void Session::flush_dtmf() {
    // The collection is closed before the turn is raised, so the turn's handling sees none open
    // and a repeated flush does nothing.
    auto digits = std::exchange(dtmf_, std::nullopt);
    if (!digits || digits->empty()) return;
    on_caller_turn(dtmf_text(*digits, agent_.language), std::nullopt, dtmf_at_ms_, std::nullopt);
}

// ---- one caller frame -------------------------------------------------------------------------

bool Session::agent_speech_pending() const {
    // A released response counts even at a moment when heard has caught up with queued. A pause is
    // not considered here; the callers below test playout_.paused() themselves where it matters.
    return playout_.heard() < playout_.queued() || (response_ && response_->released);
}

bool Session::agent_audible() const { return !playout_.paused() && playout_.heard() < playout_.queued(); }

std::int64_t Session::micros_now() const { return CallerFeed::micros(now()); }

void Session::take_caller_audio(bool all) {
    if (!feed_) return;
    audio::SampleRing& ring = feed_->ring();
    // What is there now (frames pushed meanwhile wait for the next nudge), or what the speech
    // model has heard of it: its frames are answered at once.
    std::size_t left = ring.size();
    // With a speech model attached, only audio it has already heard is taken, unless `all` is set.
    // If it has heard up to 5000, the ring is consumed to 4200 and holds 1600, then 800 samples
    // are taken. If it is behind the consumed position the result is 0, and the explicit
    // comparison keeps the unsigned difference from wrapping.
    if (stream_ != nullptr && !all) {
        const std::uint64_t heard = stream_->heard(), at = ring.consumed();
        left = heard > at ? static_cast<std::size_t>(std::min<std::uint64_t>(heard - at, left)) : 0;
    }
    while (left > 0) {
        std::size_t n = 0;
        const std::uint64_t at = ring.consumed();
        // The callback may get the samples in more than one piece, so n is both the write offset
        // and the running total. The request never exceeds feed_frame_, which bounds the copy.
        ring.read(std::min(left, feed_frame_.size()), [&](std::span<const std::int16_t> piece) {
            std::copy(piece.begin(), piece.end(), feed_frame_.begin() + static_cast<std::ptrdiff_t>(n));
            n += piece.size();
        });
        left -= n;
        // Without this an empty read would leave `left` unchanged and the loop would never end.
        if (n == 0) break;
        // The piece arrived with the push that brought its last sample.
        std::int64_t arrived = feed_->arrival_of(at + n - 1);
        // 0 means that no arrival note covers this sample, so it counts as arriving now.
        if (arrived == 0) arrived = micros_now();
        // When voice_in_ is off the samples are still consumed and then dropped, so the ring does
        // not stay full of old audio.
        if (voice_in_) caller_frame(std::span<const std::int16_t>(feed_frame_.data(), n), arrived, at);
    }
}

void Session::caller_frame(std::span<const std::int16_t> frame, std::int64_t arrived_us, std::uint64_t position) {
    const time_point t = now();
    // 1. Recording.
    if (recorder_) recorder_->caller(frame);
    // 2. Monitor.
    if (tap_) {
        // With no listener the agent's queued audio is thrown away, so it does not pile up and
        // reach a later listener out of date.
        if (tap_->listening()) {
            tap_last_emit_ = t;
            tap_->emit(frame, frame.size());
        } else if (tap_->agent_queued() > 0) {
            tap_->drop_agent();
        }
    }
    // 3. Level.
    const float rms = level_of(frame);
    caller_peak_ = std::max(caller_peak_, rms);
    // 4. Over-agent statistics.
    const bool audible = barge_at_.has_value() || (!playout_.paused() && agent_speech_pending());
    if (audible && !frame.empty()) {
        float thr = vad_.min_db;
        if (!vad_.has_model()) {
            // Without a model the threshold follows the noise floor. With one, and the agent
            // audible, the floor is capped at -45 dBFS, so a loud line cannot push it far up: a
            // floor of -30 and a margin of 10 give -35, not -20, as long as min_db is lower. The
            // agent_audible read here is the value left by the last set_detector call, because
            // run_detector comes later.
            thr = std::max(vad_.floor_db() + vad_.margin_db, vad_.min_db);
        } else if (vad_.agent_audible) {
            thr = std::max(std::min(vad_.floor_db(), -45.0f) + vad_.margin_db, vad_.min_db);
        }
        // The lower bound keeps log10 away from zero: a fully silent frame reads as -100 dB
        // instead of minus infinity.
        const float level = 20.0f * std::log10(std::max(rms, 1e-5f));
        const std::uint64_t ms = frame.size() * 1000 / kSampleRateHz;
        // The first frame sets the peak whatever its level, since levels in dB are normally
        // negative and would not beat a starting value of 0.
        if (overagent_.frames == 0 || level > overagent_.peak_db) overagent_.peak_db = level;
        ++overagent_.frames;
        overagent_.total_ms += ms;
        overagent_.threshold_db = thr;
        if (level > thr) overagent_.loud_ms += ms;
    } else if (!audible && overagent_.frames > 0) {
        // Reached on the first frame after the agent stops being audible. Clearing the statistics
        // afterwards gives one log line per stretch and lets the next start from zero.
        session_logger().info(
            "apel {}: microfon în timpul replicii agentului: {} ms, vârf {:.0f} dBFS, {} ms peste pragul de nivel ({:.0f} "
            "dBFS, zgomot {:.0f} dBFS), {} ms vorbire ({}), pauză: {}",
            call_id_, overagent_.total_ms, overagent_.peak_db, overagent_.loud_ms, overagent_.threshold_db,
            vad_.floor_db(), overagent_.voiced_ms, vad_.has_model() ? "Silero" : "energie", overagent_.paused);
        overagent_ = {};
    }
    // 5. The detector: the frame joins its queue, and every frame whose model answer is in is
    // judged (this one at once, unless the speech model answers at the next tick).
    vad_events_.clear();
    vad_.accept(frame, vad_events_, arrived_us, micros_now(), position);
    for (auto& e : vad_events_) on_vad_event(e);
    run_detector();
}

void Session::run_detector() {
    // Runs until the detector has no judged frame left, which may be none or several per call. The
    // settings are worked out again on each pass because the events of one frame can pause
    // playback or start a barge-in, and the next frame must be judged under that new state.
    for (;;) {
        // 6. Detector settings as they stand when the frame is judged, then its events in order.
        set_detector(!playout_.paused() && agent_speech_pending());
        // Read before next() advances the detector, so after_frame can add just the voiced time of
        // this one frame.
        const std::uint64_t voiced_before = vad_.voiced_total_ms();
        vad_events_.clear();
        const std::int64_t now_us = micros_now();
        if (!vad_.next(vad_events_, now_us)) return;
        // The decision's latency, from the frame's arrival.
        if (const std::int64_t arrived = vad_.judged_arrived_us(); arrived != 0) {
            const std::int64_t late_us = std::max<std::int64_t>(now_us - arrived, 0);
            // upper_bound finds the first bound greater than the delay, so a delay equal to a
            // bound goes into the following bucket. With bounds 10, 20 and 40, a delay of 20 ms
            // gives index 2. A delay past the last bound gives an index equal to the number of
            // bounds, so decisions_ needs one slot more than there are bounds.
            const auto bucket = static_cast<std::size_t>(
                std::upper_bound(kDecisionBoundsMs.begin(), kDecisionBoundsMs.end(), late_us / 1000) -
                kDecisionBoundsMs.begin());
            ++decisions_[bucket];
            decision_max_us_ = std::max(decision_max_us_, late_us);
        }
        for (auto& e : vad_events_) on_vad_event(e);
        // 7.
        after_frame(overagent_.frames > 0, voiced_before);
    }
}

// A barge-in pause takes precedence over dictation, and dictation over a yes/no question. With
// end_silence_ms_ at 800, a pause gives 450, dictation 2300 or 1600 by patience, and a yes/no
// question keeps 800 but adds the short turn. The min and max mean a pause never lengthens the
// configured silence and dictation never shortens it.
void Session::set_detector(bool agent_audible_now) {
    using models::DictationPatience;
    vad_.agent_audible = agent_audible_now;
    // The detector keeps its settings between frames, so a short turn from an earlier question
    // must be cleared before each choice.
    vad_.short_turn.reset();
    const auto patience = agent_.advanced.conversation.dictation_patience;
    if (barge_at_) {
        vad_.end_silence_ms = std::min<std::uint32_t>(end_silence_ms_, 450);
    } else if (patience != DictationPatience::off) {
        if (dictating_ || expect_ == AskKind::number) {
            vad_.end_silence_ms = std::max<std::uint32_t>(end_silence_ms_, patience == DictationPatience::high ? 2300 : 1600);
        } else {
            vad_.end_silence_ms = end_silence_ms_;
            if (expect_ == AskKind::yes_no) vad_.short_turn = audio::Vad::ShortTurn{700, 450};
        }
    } else {
        vad_.end_silence_ms = end_silence_ms_;
    }
}

void Session::on_vad_event(audio::VadEvent& event) {
    switch (event.kind) {
        case audio::VadEvent::Kind::started: utterance_started(); break;
        case audio::VadEvent::Kind::confirmed: utterance_confirmed(); break;
        case audio::VadEvent::Kind::ended: utterance_ended(event.samples); break;
    }
}

void Session::utterance_started() {
    // The old live stream is dropped and its fed count zeroed before a new one opens; otherwise
    // the count would skip the start of this utterance.
    if (reopen_live_stt_) {
        reopen_live_stt_ = false;
        live_stt_.reset();
        live_fed_ = 0;
        open_live_stt();
    }
    last_activity_ = now();
    // The detector already holds audio from before this event, so the start is moved back by its
    // length: 4800 samples at 16 kHz put it 300 ms earlier.
    utt_start_ms_ = ms_since_start() - samples_ms(vad_.utterance().size());
    utt_tag_ = UttTag::plain;
    utt_confirmed_ = false;
    utt_resumed_early_ = false;
    const Segment* heard_seg = playout_.current();
    utt_in_opening_ = caller_turns_ == 0 &&
                      ((response_ && response_->kind == SpeechKind::opening) ||
                       (playout_.heard() < playout_.queued() && heard_seg && heard_seg->kind == SpeechKind::opening));
    // The order of these tests matters. A pending end makes the utterance ignored, a running
    // barge-in pause takes it in, and only then does the policy decide for an agent who is still
    // speaking. The tag and the ignore flag are read again when the utterance ends.
    if (pending_end_) {
        utt_ignore_ = true;
    } else if (barge_at_) {
        utt_tag_ = UttTag::paused;
    } else if (playout_.paused()) {
        if (utt_in_opening_) utt_tag_ = UttTag::over;
    } else if (agent_speech_pending()) {
        switch (barge_policy()) {
            case BargeVerdict::pause:
                pause_for_barge();
                utt_tag_ = UttTag::paused;
                break;
            case BargeVerdict::listen: utt_tag_ = UttTag::over; break;
            case BargeVerdict::ignore: utt_ignore_ = true; break;
        }
    } else if (utt_in_opening_) {
        utt_tag_ = UttTag::over;
    }
}

void Session::utterance_confirmed() {
    utt_confirmed_ = true;
    if (utt_tag_ != UttTag::paused) return;
    if (barge_at_) {
        barge_confirmed_ = true;
        return;
    }
    if (!utt_resumed_early_) return;
    // The agent went on early because this looked like a short sound; it is speech after all.
    utt_resumed_early_ = false;
    utt_ignore_ = false;
    // The agent finished or was paused in the meantime, so there is nothing left to interrupt and
    // the utterance becomes an ordinary turn.
    if (playout_.paused() || !agent_speech_pending()) {
        utt_tag_ = UttTag::plain;
        return;
    }
    switch (barge_policy()) {
        case BargeVerdict::ignore: utt_ignore_ = true; break;
        case BargeVerdict::listen: utt_tag_ = UttTag::over; break;
        case BargeVerdict::pause:
            pause_for_barge();
            // pause_for_barge clears barge_confirmed_, so the flag has to be set after it.
            if (barge_at_) barge_confirmed_ = true;
            break;
    }
}

void Session::utterance_ended(std::vector<std::int16_t>& samples) {
    // The per-utterance state is taken and reset in one step here and below, so none of the early
    // returns can leak it into the next utterance.
    const std::size_t fed = std::exchange(live_fed_, 0);
    const time_point t = now();
    last_activity_ = t;
    speech_end_ = t - std::chrono::milliseconds(vad_.trailing_silence_ms());
    const std::int64_t start = utt_start_ms_.value_or(ms_since_start());
    utt_start_ms_.reset();
    // The start was moved back by the buffered audio and can fall before the call began, hence the
    // clamp to 0.
    const std::int64_t key = std::max<std::int64_t>(start, 0);
    const UttTag tag = std::exchange(utt_tag_, UttTag::plain);
    const bool confirmed = std::exchange(utt_confirmed_, false);
    if (confirmed) prompts_in_row_ = 0;
    if (std::exchange(utt_ignore_, false)) {
        utt_resumed_early_ = false;
        if (live_stt_) live_stt_->discard();
        return;
    }
    if (samples.empty()) {  // abandoned by the detector
        if (live_stt_) live_stt_->discard();
        if (tag == UttTag::paused) {
            if (barge_at_) {
                session_logger().info("apel {}: întrerupere falsă ({})", call_id_, "zgomot constant");
                // The agent goes on only when no earlier utterance from this pause is still
                // counted as pending and the caller is silent.
                if (barge_pending_ == 0 && !vad_.speaking()) resume_after_barge();
            }
            return;
        }
        const bool caller_last = !history_.empty() && history_.back().role == providers::ChatRole::user;
        // The last turn in the history is the caller's and nothing is under way to answer it, so
        // the reply is started here; this abandoned utterance will bring no transcript to do it.
        if (caller_last && !response_ && !pending_end_ && stt_in_flight_ == 0 && playout_.drained()) {
            start_llm();
        } else if (!response_ && stt_in_flight_ == 0 && (playout_.paused() || playout_.drained())) {
            set_phase(CallPhase::listening);
        }
        return;
    }
    if (tag == UttTag::paused && barge_at_) {
        // An unconfirmed sound normally lets the agent resume, but right after a question even a
        // very short one may be the answer, so it is transcribed.
        if (!barge_confirmed_ && !barge_after_question_) {
            session_logger().info("apel {}: sunet scurt peste agent ({} ms), agentul reia", call_id_, samples.size() / 16);
            if (live_stt_) live_stt_->discard();
            resume_after_barge();
            return;
        }
        ++barge_pending_;
    }
    utt_tags_[key] = UttEntry{tag, vad_.speech_ms(), utt_in_opening_};
    if (confirmed && tag != UttTag::paused && response_ && !response_->fixed && !response_->released) {
        response_->wait_for = key;
    }
    std::optional<boost::asio::awaitable<Result<providers::Transcript>>> live;
    if (live_stt_) {
        // Only the tail the live stream has not had is sent: with 16000 samples fed out of 17600,
        // the last 1600. If the final utterance is shorter than what was fed, the stream holds
        // audio that is not part of it, so it is discarded and transcribe gets the samples alone.
        if (samples.size() >= fed) {
            live_stt_->audio(std::span<const std::int16_t>(samples).subspan(fed));
            live = live_stt_->finish();
        } else {
            live_stt_->discard();
        }
    }
    if (!chains_.stt) return;
    ++stt_in_flight_;
    if (!response_) set_phase(CallPhase::thinking);
    transcribe(std::move(samples), key, std::move(live));
}

void Session::after_frame(bool counted, std::uint64_t voiced_before) {
    // 1. Live feed: the stream hears the pre-roll at once, then every frame as it arrives.
    if (live_stt_ && vad_.speaking()) {
        const auto utt = vad_.utterance();
        // The utterance is now shorter than what was sent, so the stream's content no longer
        // matches; it is discarded and fed again from the first sample.
        if (utt.size() < live_fed_) {
            live_stt_->discard();
            live_fed_ = 0;
        }
        if (utt.size() > live_fed_) live_stt_->audio(utt.subspan(live_fed_));
        live_fed_ = utt.size();
    }
    // 2. Late barge-in: a caller who keeps speaking over the agent.
    if (!barge_at_ && !pending_end_ && !utt_ignore_ && utt_confirmed_ && vad_.speaking() && vad_.silence_ms() == 0 &&
        utt_tag_ != UttTag::paused && !playout_.paused() && agent_speech_pending() &&
        barge_policy() == BargeVerdict::pause) {
        // The policy can change in mid-utterance. Speech that began after 1 s of the opening was
        // only listened to, but once 2 s have been heard the same speech may pause the agent.
        session_logger().info("apel {}: clientul vorbește în continuare ({} ms de vorbire), iar replica agentului se poate întrerupe acum",
                      call_id_, vad_.speech_ms());
        pause_for_barge();
        if (barge_at_) barge_confirmed_ = true;
        utt_tag_ = UttTag::paused;
    }
    // 3. Early resume: an unconfirmed sound followed by 300 ms of quiet.
    if (barge_at_ && utt_tag_ == UttTag::paused && !barge_confirmed_ && !barge_after_question_ && barge_pending_ == 0 &&
        vad_.speaking() && vad_.silence_ms() >= 300) {
        session_logger().info("apel {}: sunet scurt peste agent, agentul reia", call_id_);
        // The rest of this sound is ignored, while utt_resumed_early_ lets utterance_confirmed
        // take that back if it turns out to be speech.
        utt_ignore_ = true;
        utt_resumed_early_ = true;
        resume_after_barge();
    }
    // 4. Voiced time over the agent.
    if (counted) overagent_.voiced_ms += vad_.voiced_total_ms() - voiced_before;
}

// ---- barge-in --------------------------------------------------------------------------------

BargeVerdict Session::barge_policy() const {
    std::optional<SpeechKind> kind;
    // What is playing decides. The response's kind is used only when playout has no segments or
    // has drained, and with no kind at all the agent's reply rule applies.
    if (!playout_.segments().empty()) {
        if (playout_.drained()) {
            if (response_) kind = response_->kind;
        } else if (const Segment* seg = playout_.current()) {
            kind = seg->kind;
        }
    } else if (response_) {
        kind = response_->kind;
    }
    const bool interruptible = agent_.advanced.interruptible;
    if (!kind || *kind == SpeechKind::reply || *kind == SpeechKind::filler) {
        return interruptible ? BargeVerdict::pause : BargeVerdict::ignore;
    }
    // Fixed lines are never interrupted, whatever the setting; the caller is still listened to.
    if (*kind == SpeechKind::fixed_line) return BargeVerdict::listen;
    if (!interruptible) return BargeVerdict::listen;
    switch (agent_.advanced.conversation.greeting_barge) {
        case models::GreetingBarge::always: return BargeVerdict::pause;
        case models::GreetingBarge::never: return BargeVerdict::listen;
        default:
            return playout_.heard_of(SpeechKind::opening) >= kOpeningBargeAfter ? BargeVerdict::pause
                                                                                  : BargeVerdict::listen;
    }
}

void Session::pause_for_barge() {
    pace();
    const bool q = playout_.question_just_asked();
    if (!playout_.paused()) playout_.pause();
    if (transport_) transport_->clear();
    const time_point t = now();
    playout_end_ = t;
    agent_peak_ = 0;
    overagent_.paused = true;
    barge_at_ = t;
    barge_pending_ = 0;
    barge_confirmed_ = false;
    barge_after_question_ = q;
    session_logger().info("apel {}: clientul vorbește peste agent: redarea e pe pauză{}", call_id_, q ? " (după o întrebare)" : "");
    set_phase(CallPhase::listening, std::string(kCallerOverAgent.get()));
}

void Session::resume_after_barge() {
    // Clearing barge_at_ first makes a second call, or one outside a pause, do nothing.
    if (!std::exchange(barge_at_, std::nullopt)) return;
    held_.reset();
    std::int64_t repeated_ms = 0;
    if (playout_.paused()) {
        const std::size_t p = std::min(playout_.heard(), playout_.queued());
        const std::size_t at = resume_point(playout_, p);
        playout_.resume_at(at);
        // The distance from the resume point to where playback stopped is what the caller hears
        // again: 48000 heard and a resume at 40000 repeat 500 ms.
        repeated_ms = samples_ms(p - at);
    }
    session_logger().info("apel {}: agentul reia replica (repetă {} ms)", call_id_, repeated_ms);
    if (playout_.heard() < playout_.queued()) {
        set_phase(CallPhase::speaking, std::string(kAgentResumes.get()));
    } else if (response_) {
        set_phase(CallPhase::thinking);
    } else if (stt_in_flight_ == 0) {
        set_phase(CallPhase::listening);
    }
    pace();
}

void Session::barge_in() {
    overagent_.paused = true;
    session_logger().info("apel {}: clientul a vorbit peste agent, restul replicii se renunță", call_id_);
    stop_speaking(std::string(kCallerInterrupted.get()));
}

void Session::drop_barge_pause() {
    // Unlike barge_in, this acts only inside a barge-in pause, so it can be called without
    // checking for one.
    if (!barge_at_) return;
    barge_pending_ = 0;
    session_logger().info("apel {}: pauza de întrerupere se încheie fără reluare; replica agentului se renunță", call_id_);
    stop_speaking(std::string(kCallerOverAgent.get()));
}

void Session::barge_was_false(const std::string& reason) {
    if (!barge_at_) return;
    session_logger().info("apel {}: întrerupere falsă ({})", call_id_, reason);
    // If another utterance is pending or the caller is speaking, the pause stays and what follows
    // decides it.
    if (barge_pending_ == 0 && !vad_.speaking()) resume_after_barge();
}

}  // namespace vortell::engine
