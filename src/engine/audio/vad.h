// Voice-activity detection of one call: the caller's 16 kHz samples in, utterances out.
//
// Works on 20 ms frames (320 samples). Its core is an energy detector with an adaptive noise
// floor (the lowest level of the last 1.5 s, + 3 dB, while nobody speaks); when a speech model
// is installed (`with_model`, normally Silero), the model's speech decision gates the energy
// decision. It becomes stricter while the agent's own voice may be heard back on the line
// (`agent_audible`). A loud steady sound that lasts 3 s during speech (a hum, music, a fan) is
// abandoned and raises the floor.
//
//   Started    speech began (after `start_ms` of voiced onset)
//   Confirmed  the speech has lasted `confirm_ms` voiced (once per utterance)
//   Ended      the utterance's samples: up to 500 ms of audio from before the start, the onset,
//              the speech and its trailing silence; empty when the utterance was abandoned
//
// The model is asked only about frames whose answer can change a decision: a frame at most
// `min_db` - 8 dB loud is never voiced whatever the model says (the lowest of the thresholds
// below), so it is shown to the model as not needed, and a model may skip it. A model may also
// answer later than the frame arrives (the calls' models run in batches on the frame clock's
// lanes): frames then wait, in order, in a small queue (`accept`), and are judged once their
// answer is in (`next`), so the decisions are those of a model that answered at once, only
// later. A frame the model cannot answer (it says so, or it has not answered `kModelWaitUs` after
// the frame arrived, or the queue is full) is judged by the energy detector proper, floor, margin
// and steady-sound abandon included, as if no model were installed, for that frame alone.
//
// Cost per frame: one pass over the frame for the level, one over the last 75 levels for the
// floor, and copies into pre-allocated buffers; no allocation except when an utterance ends
// (its samples are handed over and a fresh buffer is reserved). Owned by the session; one task.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/audio/sample_queue.h"

namespace vortell::engine::audio {

// A speech model's answer for one frame: known at once, or later under a ticket.
struct SpeechAnswer {
    // `none`: the model cannot answer this frame (the energy detector judges it).
    enum class State : std::uint8_t { no_speech, speech, later, none };
    State state = State::no_speech;
    std::uint64_t ticket = 0;  // `later` only

    static SpeechAnswer now(bool speech) { return {speech ? State::speech : State::no_speech, 0}; }
    static SpeechAnswer later(std::uint64_t ticket) { return {State::later, ticket}; }
    static SpeechAnswer none() { return {State::none, 0}; }
    bool known() const { return state != State::later; }
};

// The position a frame has in no stream of caller audio (it came another way).
inline constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};

// A frame's level [dBFS]: -100 for digital silence (RMS at most 1e-5 of full scale).
inline float frame_level_db(std::span<const std::int16_t> f) {
    double sum = 0.0;
    for (std::int16_t x : f) sum += static_cast<double>(x) * x;
    const double rms = std::sqrt(sum / static_cast<double>(f.size())) / 32768.0;
    if (rms <= 1e-5) return -100.0f;
    return static_cast<float>(20.0 * std::log10(rms));
}

// A speech model that classifies 20 ms frames at 16 kHz: "is speech going on now, after this
// frame". Frames come one by one, in order, each with whether its answer can change a decision
// (`needed`); the answer to a frame that is not needed is never read, so a model may skip such
// frames, as long as it answers the needed ones as if it had heard every frame. `end` is where
// the frame ends in the call's stream of caller audio (the caller feed's count of samples), for a
// model that hears that stream itself; `kNoPosition` for a frame that did not come through it.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    virtual SpeechAnswer push(std::span<const std::int16_t> frame, bool needed, std::uint64_t end) = 0;
    // The answer behind a ticket `push` gave: `later` while it is not known yet.
    virtual SpeechAnswer answer(std::uint64_t ticket) = 0;
    // A frame waited too long for its answer and was judged without it.
    virtual void late() {}
};

struct VadEvent {
    enum class Kind : std::uint8_t { started, confirmed, ended };
    Kind kind = Kind::started;
    std::vector<std::int16_t> samples;  // ended only

    bool operator==(const VadEvent&) const = default;
};

struct VadOptions {
    // The agent's sensitivity, 0 (strict) … 1 (eager); see `sensitivity`.
    float sensitivity = 0.5f;
    // The agent waits longer before answering: 1,300 ms of silence end an utterance, not 700.
    bool response_delay = false;
    std::uint32_t sample_rate_hz = 16000;
};

// The sensitivity an agent's settings give: its own value clamped to 0 … 1 when it set one,
// else 0.5.
float vad_sensitivity(bool custom, float value);

class Vad {
public:
    static constexpr std::size_t kFrameLen = 320;
    static constexpr std::uint32_t kFrameMs = 20;
    static constexpr std::size_t kLevelFrames = 75;  // 1.5 s of levels
    // Frames that may wait for the model's answer: 640 ms, far more than `kModelWaitUs`.
    static constexpr std::size_t kMaxWaiting = 32;
    // How long a frame may wait for the model: two frames. A batched model answers within 10 ms;
    // a frame still waiting after this is judged on its level.
    static constexpr std::int64_t kModelWaitUs = 40000;
    // Below `min_db` by this much a frame is never voiced (the echo guard's lowest threshold).
    static constexpr float kModelGateDb = 8.0f;

    explicit Vad(const VadOptions& options = {});

    // Cuts `samples` into frames (the rest waits for the next call) and queues each for judging,
    // with its level, the model's answer (or its ticket), `arrived_us` (when the samples came, on
    // any clock in microseconds, for the decision's latency) and `queued_us` (now, on the same
    // clock: the model's wait counts from here; 0: never too late). Only when the queue is
    // already full (the model has stopped answering) is its oldest frame judged here, on the
    // level, and its events appended to `events`.
    // `position`: where `samples` start in the call's stream of caller audio (`kNoPosition`: they
    // came another way). Frames then lie on that stream's 20 ms grid, as a model that hears the
    // stream itself cuts them: after a gap in the stream (audio dropped before the call began,
    // audio that came another way) the samples up to the next frame of the grid are left out of
    // detection (less than a frame), and a frame not wholly of the stream is judged on its level.
    void accept(std::span<const std::int16_t> samples, std::vector<VadEvent>& events, std::int64_t arrived_us = 0,
                std::int64_t queued_us = 0, std::uint64_t position = kNoPosition);
    // Judges the oldest queued frame once the model's answer for it is known, or on its level
    // when the model cannot answer it or (with `now_us`, on the clock of `queued_us`) it has
    // waited `kModelWaitUs` for the model; appends its events. False when there is nothing to
    // judge yet.
    bool next(std::vector<VadEvent>& events, std::int64_t now_us = 0);
    // When the frame `next` judged last arrived (its `arrived_us`).
    std::int64_t judged_arrived_us() const { return judged_arrived_us_; }
    // Frames judged on the level although a model is installed (it could not answer in time).
    std::uint64_t level_judged() const { return level_judged_; }
    // Of those, the frames judged on the level because the queue was full when a frame came (the
    // model had stopped answering for `kMaxWaiting` frames), not after a wait of `kModelWaitUs`.
    std::uint64_t ring_full() const { return ring_full_; }
    // Frames queued, waiting for the model.
    std::size_t waiting() const { return waiting_len_; }

    // `accept`, then every frame that can be judged now, appending the events in order.
    void push(std::span<const std::int16_t> samples, std::vector<VadEvent>& events);
    std::vector<VadEvent> push(std::span<const std::int16_t> samples);

    // Installs the model when the sample rate is 16,000 Hz; with any other rate it is dropped.
    void with_model(std::unique_ptr<SpeechModel> model);
    bool has_model() const { return model_ != nullptr; }

    // Tuning, from the sensitivity s (values at s = 0.5 in brackets).
    float margin_db = 12;            // 6 + 12 s: how far above the floor speech must be
    float min_db = -45;              // −50 + 10 s: lowest speech level [dBFS]
    float silero_threshold = 0.55f;  // 0.35 + 0.4 s: the model's probability threshold
    std::uint32_t start_ms = 200;    // 100 + ⌊200 s⌋: voiced time before speech starts
    std::uint32_t confirm_ms = 250;  // 150 + ⌊200 s⌋: voiced time that confirms speech
    std::uint32_t end_silence_ms = 700;  // 1,300 with response delay; the session lowers it
    std::uint32_t preroll_ms = 500;
    std::uint32_t max_utterance_ms = 30000;

    // Set by the session before each push.
    bool agent_audible = false;
    // A shorter end-of-speech silence for utterances of at most `max_speech_ms` voiced.
    struct ShortTurn {
        std::uint32_t max_speech_ms = 0;
        std::uint32_t silence_ms = 0;
    };
    std::optional<ShortTurn> short_turn;

    // Read by the session between pushes.
    bool speaking() const { return speaking_; }
    bool confirmed() const { return confirmed_; }
    // The current utterance so far (pre-roll first), while speaking.
    std::span<const std::int16_t> utterance() const { return utterance_; }
    // Voiced time of the current utterance, and the silence since its last voiced frame.
    std::uint32_t speech_ms() const { return speech_ms_; }
    std::uint32_t silence_ms() const { return silence_ms_; }
    std::uint32_t trailing_silence_ms() const { return trailing_silence_ms_; }
    std::uint64_t voiced_total_ms() const { return voiced_total_ms_; }
    float floor_db() const { return floor_db_; }
    float last_db() const { return last_db_; }
    std::uint32_t sample_rate_hz() const { return sample_rate_; }

private:
    struct Waiting {
        std::array<std::int16_t, kFrameLen> samples{};
        float level = -100;
        SpeechAnswer answer;
        std::int64_t arrived_us = 0, queued_us = 0;
    };
    void queue_frame(std::span<const std::int16_t> f, std::vector<VadEvent>& events, std::int64_t arrived_us,
                     std::int64_t queued_us, std::uint64_t end);
    // `answer`: speech or no speech from the model; `none`: the energy detector judges.
    void judge_head(SpeechAnswer::State answer, std::vector<VadEvent>& events);
    void frame(std::span<const std::int16_t> f, float level, SpeechAnswer::State answer, std::vector<VadEvent>& events);
    void push_level(float level);
    float min_level() const;
    float max_level() const;
    std::size_t preroll_cap() const;
    void end_utterance(std::vector<VadEvent>& events);

    std::uint32_t sample_rate_;
    std::unique_ptr<SpeechModel> model_;

    std::array<std::int16_t, kFrameLen> unframed_{};
    std::size_t unframed_len_ = 0;
    // Where `unframed_` starts in the caller audio's stream, or `kNoPosition` when not all of it
    // came through the stream in one piece.
    std::uint64_t unframed_at_ = kNoPosition;
    std::array<Waiting, kMaxWaiting> waiting_{};
    std::size_t waiting_head_ = 0, waiting_len_ = 0;
    std::array<float, kLevelFrames> levels_{};
    std::size_t levels_len_ = 0, levels_head_ = 0;
    std::vector<std::int16_t> utterance_;
    SampleQueue preroll_;
    std::vector<std::int16_t> onset_;

    std::uint64_t voiced_total_ms_ = 0;
    float floor_db_ = -60;
    std::uint32_t voiced_ms_ = 0;
    std::uint32_t silence_ms_ = 0;
    std::uint32_t gap_ms_ = 0;
    float onset_peak_db_ = -100;
    float last_db_ = -100;
    std::uint32_t steady_ms_ = 0;
    std::uint32_t speech_ms_ = 0;
    std::uint32_t trailing_silence_ms_ = 0;
    bool speaking_ = false;
    bool confirmed_ = false;
    std::int64_t judged_arrived_us_ = 0;
    std::uint64_t level_judged_ = 0;
    std::uint64_t ring_full_ = 0;
};

}  // namespace vortell::engine::audio
