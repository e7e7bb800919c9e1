/*
 * Turns a stream of 16-bit samples into events for speech that starts, is confirmed and ends.
 * `accept` cuts the input into fixed frames and `queue_frame` puts them in a ring, each with its
 * level and, with a model, a pending answer. `next` takes the oldest frame once its answer is
 * known or overdue, and `judge_head` hands it to `frame`, which runs the state machine. Frames are
 * judged strictly in arrival order, so one late answer holds up those behind it. Callers use
 * `accept` and then `next` until it returns false, or `push` for both.
 */
#include "engine/audio/vad.h"

#include <algorithm>
#include <cmath>

namespace vortell::engine::audio {

namespace {

// Utterance buffers start with room for 10 s; longer ones grow once or twice.
constexpr std::size_t kUtteranceReserveMs = 10000;
constexpr std::uint32_t kSteadyAbandonMs = 3000;
// Longest unvoiced gap an onset survives before it is given up.
constexpr std::uint32_t kOnsetGapMs = 80;
// Silence longer than this restarts the voiced time that counts towards confirmation.
constexpr std::uint32_t kSpeechBreakMs = 200;

}  // namespace

float vad_sensitivity(bool custom, float value) {
    if (!custom) return 0.5f;
    // `std::clamp` would let NaN through, and the constructor would then convert it to an integer,
    // which is undefined.
    if (std::isnan(value)) return 0.5f;
    return std::clamp(value, 0.0f, 1.0f);
}

// A higher sensitivity value raises the thresholds and the times, so speech must be louder and
// longer to count. At 0.5 the margin is 12 dB, the minimum −45 dB, start 200 ms and confirmation
// 250 ms. A zero sample rate becomes 16000, which keeps later divisions by it valid.
Vad::Vad(const VadOptions& options) : sample_rate_(options.sample_rate_hz == 0 ? 16000 : options.sample_rate_hz) {
    const double s = options.sensitivity;
    margin_db = static_cast<float>(6.0 + 12.0 * s);
    min_db = static_cast<float>(-50.0 + 10.0 * s);
    silero_threshold = static_cast<float>(0.35 + 0.4 * s);
    start_ms = 100 + static_cast<std::uint32_t>(std::floor(200.0 * s));
    confirm_ms = 150 + static_cast<std::uint32_t>(std::floor(200.0 * s));
    end_silence_ms = options.response_delay ? 1300 : 700;
    utterance_.reserve(sample_rate_ / 1000 * kUtteranceReserveMs);
    preroll_.reserve(preroll_cap() + kFrameLen * 2);
    onset_.reserve(sample_rate_);  // 1 s
}

void Vad::with_model(std::unique_ptr<SpeechModel> model) {
    // At other sample rates the model is dropped and frames are judged by level.
    if (sample_rate_ == 16000) model_ = std::move(model);
}

std::size_t Vad::preroll_cap() const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(preroll_ms) * sample_rate_ / 1000);
}

void Vad::accept(std::span<const std::int16_t> samples, std::vector<VadEvent>& events, std::int64_t arrived_us,
                 std::int64_t queued_us, std::uint64_t position) {
    const bool streamed = position != kNoPosition;
    while (!samples.empty()) {
        // Only when no partial frame is held: drops samples up to the next multiple of
        // `kFrameLen`. A position 10 past a multiple skips `kFrameLen` − 10 samples.
        if (unframed_len_ == 0 && streamed && position % kFrameLen != 0) {
            // Back on the stream's grid.
            const std::size_t skip = std::min(kFrameLen - position % kFrameLen, samples.size());
            samples = samples.subspan(skip);
            position += skip;
            continue;
        }
        // Whole frames go straight from the input without passing through `unframed_`.
        if (unframed_len_ == 0 && samples.size() >= kFrameLen) {
            queue_frame(samples.first(kFrameLen), events, arrived_us, queued_us,
                        streamed ? position + kFrameLen : kNoPosition);
            samples = samples.subspan(kFrameLen);
            if (streamed) position += kFrameLen;
            continue;
        }
        if (unframed_len_ == 0) {
            unframed_at_ = position;
        } else if (!streamed || unframed_at_ == kNoPosition || unframed_at_ + unframed_len_ != position) {
            // The pieces of this frame do not join up in the stream, so it is queued with no
            // position rather than a wrong one.
            unframed_at_ = kNoPosition;
        }
        const std::size_t take = std::min(kFrameLen - unframed_len_, samples.size());
        std::copy_n(samples.begin(), take, unframed_.begin() + static_cast<std::ptrdiff_t>(unframed_len_));
        unframed_len_ += take;
        samples = samples.subspan(take);
        if (streamed) position += take;
        if (unframed_len_ == kFrameLen) {
            unframed_len_ = 0;
            queue_frame(unframed_, events, arrived_us, queued_us,
                        unframed_at_ == kNoPosition ? kNoPosition : unframed_at_ + kFrameLen);
        }
    }
}

void Vad::queue_frame(std::span<const std::int16_t> f, std::vector<VadEvent>& events, std::int64_t arrived_us,
                      std::int64_t queued_us, std::uint64_t end) {
    // The model has stopped answering: its oldest frame goes on the level alone rather than hold
    // the call's audio back.
    if (waiting_len_ == kMaxWaiting) {
        ++ring_full_;
        if (model_) model_->late();
        // Frees the slot used below. It also means that `accept` itself can add events.
        judge_head(SpeechAnswer::State::none, events);
    }
    Waiting& w = waiting_[(waiting_head_ + waiting_len_) % kMaxWaiting];
    std::copy(f.begin(), f.end(), w.samples.begin());
    w.level = frame_level_db(f);
    w.arrived_us = arrived_us;
    w.queued_us = queued_us;
    // Strict, as the thresholds are: a NaN level is never voiced, and never needs the model.
    const bool needed = w.level > min_db - kModelGateDb;
    // Quiet frames are still pushed to the model, marked as not needed, so it is given each frame
    // in sequence.
    w.answer = model_ ? model_->push(f, needed, end) : SpeechAnswer::none();
    ++waiting_len_;
}

bool Vad::next(std::vector<VadEvent>& events, std::int64_t now_us) {
    if (waiting_len_ == 0) return false;
    const Waiting& head = waiting_[waiting_head_];
    SpeechAnswer a = head.answer;
    if (!a.known()) a = model_->answer(a.ticket);
    if (!a.known()) {
        // A zero time on either side means there is no clock to measure the wait with, so the
        // frame stays until its answer comes or the ring fills.
        if (now_us == 0 || head.queued_us == 0 || now_us - head.queued_us < kModelWaitUs) return false;
        model_->late();
        a = SpeechAnswer::none();
    }
    judge_head(a.state, events);
    return true;
}

void Vad::judge_head(SpeechAnswer::State answer, std::vector<VadEvent>& events) {
    Waiting& w = waiting_[waiting_head_];
    // The slot is released before `frame` runs, but `w` stays valid because nothing is queued
    // until `frame` returns.
    waiting_head_ = (waiting_head_ + 1) % kMaxWaiting;
    --waiting_len_;
    judged_arrived_us_ = w.arrived_us;
    // Counts frames that had to be judged by level although a model is present.
    if (model_ && answer == SpeechAnswer::State::none) ++level_judged_;
    frame(w.samples, w.level, answer, events);
}

void Vad::push(std::span<const std::int16_t> samples, std::vector<VadEvent>& events) {
    accept(samples, events);
    // A frame still waiting for its answer ends the loop and stays in the ring for a later call.
    while (next(events)) {
    }
}

std::vector<VadEvent> Vad::push(std::span<const std::int16_t> samples) {
    std::vector<VadEvent> events;
    push(samples, events);
    return events;
}

void Vad::push_level(float level) {
    // Digital silence is held at −90 dB, so it cannot drag the noise floor down without limit.
    const float v = std::max(level, -90.0f);
    if (levels_len_ < kLevelFrames) {
        levels_[(levels_head_ + levels_len_) % kLevelFrames] = v;
        ++levels_len_;
    } else {
        // When full, the oldest level is overwritten and the head moves on to the next oldest.
        levels_[levels_head_] = v;
        levels_head_ = (levels_head_ + 1) % kLevelFrames;
    }
}

float Vad::min_level() const {
    // Needs at least one stored level; `frame` pushes its own before asking.
    float m = levels_[levels_head_];
    for (std::size_t i = 0; i < levels_len_; ++i) m = std::min(m, levels_[(levels_head_ + i) % kLevelFrames]);
    return m;
}

float Vad::max_level() const {
    float m = levels_[levels_head_];
    for (std::size_t i = 0; i < levels_len_; ++i) m = std::max(m, levels_[(levels_head_ + i) % kLevelFrames]);
    return m;
}

void Vad::end_utterance(std::vector<VadEvent>& events) {
    // Saved before the counter is cleared, so the length of the closing silence can still be read
    // after the event.
    trailing_silence_ms_ = silence_ms_;
    speaking_ = false;
    confirmed_ = false;
    voiced_ms_ = 0;
    silence_ms_ = 0;
    VadEvent e{VadEvent::Kind::ended, std::move(utterance_)};
    events.push_back(std::move(e));
    // A moved-from vector has unspecified contents, so it is replaced and given its room again
    // before the next utterance.
    utterance_ = {};
    utterance_.reserve(sample_rate_ / 1000 * kUtteranceReserveMs);
}

// The order of steps matters: the voiced decision uses the noise floor left by earlier frames, and
// only then does this frame's level update it.
void Vad::frame(std::span<const std::int16_t> f, float level, SpeechAnswer::State answer,
                std::vector<VadEvent>& events) {
    using Kind = VadEvent::Kind;

    // 1. Level (measured when the frame was queued).
    last_db_ = level;

    // 2. The model's answer (given; `none` without a model, or when the model could not answer
    // this frame: the energy detector judges it).
    const bool by_model = answer != SpeechAnswer::State::none;
    const bool model_speech = answer == SpeechAnswer::State::speech;

    // 3. Voiced decision; comparisons are strict, so a NaN level is never voiced.
    bool voiced = false;
    float gate = 0.0f;  // the stricter threshold used while the agent may be heard
    const bool echo_guard = by_model && agent_audible;
    if (echo_guard) {
        // The floor is capped at −45 dB so that the agent's own echo cannot lift the gate with it.
        // With a floor of −30, a margin of 12 and a minimum of −45, the gate is −33 and frames
        // above −41 can be voiced.
        gate = std::max(std::min(floor_db_, -45.0f) + margin_db, min_db);
        voiced = model_speech && level > gate - 8.0f;
    } else if (by_model) {
        voiced = model_speech && (speaking_ ? level > min_db - 4.0f : level > min_db);
    } else {
        const float t = std::max(floor_db_ + margin_db, min_db);
        // The bar drops once speech runs, so quiet syllables do not break it. With a floor of −60,
        // a margin of 12 and a minimum of −45, speech starts above −45 and goes on above −49.
        voiced = speaking_ ? level > std::max({t - 8.0f, floor_db_ + 6.0f, min_db - 4.0f}) : level > t;
    }

    // 4. Noise floor: the quietest of the last 1.5 s while nobody speaks.
    push_level(level);
    // Held still during speech, which would otherwise raise the floor towards the voice itself.
    if (!speaking_) {
        floor_db_ = min_level() + 3.0f;
        steady_ms_ = 0;
    }

    // 5. A loud, steady sound during speech is not speech (the model tells it apart itself).
    if (speaking_ && by_model) steady_ms_ = 0;
    if (speaking_ && !by_model) {
        // Speech dips between words and resets the count; a sound that stays within 15 dB of the
        // recent peak for three seconds does not.
        if (level > max_level() - 15.0f && level > floor_db_ + margin_db) {
            steady_ms_ += kFrameMs;
        } else {
            steady_ms_ = 0;
        }
        if (steady_ms_ >= kSteadyAbandonMs) {
            // The floor now sits just above the steady sound's quietest level, so the same sound
            // does not trigger a new start at once.
            floor_db_ = min_level() + 3.0f;
            steady_ms_ = 0;
            speaking_ = false;
            confirmed_ = false;
            utterance_.clear();
            onset_.clear();
            voiced_ms_ = silence_ms_ = gap_ms_ = 0;
            onset_peak_db_ = -100.0f;
            // This `ended` carries no audio, since the utterance was discarded.
            events.push_back(VadEvent{Kind::ended, {}});
            return;
        }
    }

    // 6.
    if (voiced) voiced_total_ms_ += kFrameMs;

    if (!speaking_) {
        if (voiced) {
            // 7. Onset: speech starts once enough of it is voiced.
            voiced_ms_ += kFrameMs;
            gap_ms_ = 0;
            onset_peak_db_ = std::max(onset_peak_db_, level);
            onset_.insert(onset_.end(), f.begin(), f.end());
            // While the agent may be heard, at least one frame of the onset must also pass the
            // full gate, not just the one 8 dB lower.
            if (voiced_ms_ >= start_ms && (!echo_guard || onset_peak_db_ > gate)) {
                speaking_ = true;
                confirmed_ = false;
                gap_ms_ = 0;
                silence_ms_ = 0;
                utterance_.clear();
                // Pre-roll goes in before the onset, which keeps the samples in time order and
                // saves a soft first sound.
                preroll_.drain_into(utterance_);
                utterance_.insert(utterance_.end(), onset_.begin(), onset_.end());
                onset_.clear();
                onset_peak_db_ = -100.0f;
                speech_ms_ = voiced_ms_;
                events.push_back(VadEvent{Kind::started, {}});
                // Happens in the same frame only if `confirm_ms` is no longer than the voiced time
                // so far; the constructor sets it 50 ms above `start_ms`.
                if (voiced_ms_ >= confirm_ms) {
                    confirmed_ = true;
                    events.push_back(VadEvent{Kind::confirmed, {}});
                }
            }
        } else if (!onset_.empty() && gap_ms_ + kFrameMs <= kOnsetGapMs) {
            // 8. A short gap inside a word stays in the onset.
            gap_ms_ += kFrameMs;
            onset_.insert(onset_.end(), f.begin(), f.end());
        } else {
            voiced_ms_ = 0;
            gap_ms_ = 0;
            onset_peak_db_ = -100.0f;
            const std::size_t cap = preroll_cap();
            const std::span<const std::int16_t> onset(onset_);
            // The failed onset moves into the pre-roll ahead of this frame, so its audio is still
            // there if speech starts next. `onset` views `onset_`, which is therefore cleared
            // last.
            preroll_.push(onset.last(std::min(cap, onset.size())));
            preroll_.keep_last(cap);
            preroll_.push(f);
            preroll_.keep_last(cap);
            onset_.clear();
        }
        return;
    }

    // 9. Speech goes on.
    utterance_.insert(utterance_.end(), f.begin(), f.end());
    if (voiced) {
        silence_ms_ = 0;
        voiced_ms_ += kFrameMs;
        speech_ms_ += kFrameMs;
        if (!confirmed_ && voiced_ms_ >= confirm_ms) {
            confirmed_ = true;
            events.push_back(VadEvent{Kind::confirmed, {}});
        }
    } else {
        silence_ms_ += kFrameMs;
        // Confirmation thus needs its voiced time without a longer break, though a confirmed
        // utterance stays confirmed.
        if (silence_ms_ > kSpeechBreakMs) voiced_ms_ = 0;
    }

    // 10. End of the utterance.
    std::uint32_t limit = end_silence_ms;
    // After little speech, a short turn may end on a shorter silence, but never on a longer one
    // than usual.
    if (short_turn && speech_ms_ <= short_turn->max_speech_ms) limit = std::min(end_silence_ms, short_turn->silence_ms);
    const std::uint64_t length_ms = static_cast<std::uint64_t>(utterance_.size()) * 1000 / sample_rate_;
    // The length includes pre-roll and silence. Reaching the maximum ends the utterance even in
    // mid-speech, and what follows must pass a new onset.
    if (length_ms >= max_utterance_ms || silence_ms_ >= limit) end_utterance(events);
}

}  // namespace vortell::engine::audio
