// Voice-activity detection of one call: the caller's 16 kHz samples in, utterances out.
//
// Works on 20 ms frames (320 samples). Its core is an energy detector with an adaptive noise
// floor (the lowest level of the last 1.5 s, + 3 dB, while nobody speaks); when a speech model
// is installed (`with_model`, normally `Silero`), the model's speech decision gates the energy
// decision. It becomes stricter while the agent's own voice may be heard back on the line
// (`agent_audible`). A loud steady sound that lasts 3 s during speech (a hum, music, a fan) is
// abandoned and raises the floor.
//
//   Started    speech began (after `start_ms` of voiced onset)
//   Confirmed  the speech has lasted `confirm_ms` voiced (once per utterance)
//   Ended      the utterance's samples: up to 500 ms of audio from before the start, the onset,
//              the speech and its trailing silence; empty when the utterance was abandoned
//
// Cost per frame: one pass over the frame for the level, one over the last 75 levels for the
// floor, and copies into pre-allocated buffers; no allocation except when an utterance ends
// (its samples are handed over and a fresh buffer is reserved). Owned by the session; one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/audio/sample_queue.h"

namespace vortell::engine::audio {

// A speech model that classifies 20 ms frames at 16 kHz.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    // Whether the model currently detects speech, after this frame.
    virtual bool push(std::span<const std::int16_t> frame) = 0;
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

    explicit Vad(const VadOptions& options = {});

    // Appends the events of the complete frames in `samples` to `events`, in order; the rest of
    // the samples waits for the next call.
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
    void frame(std::span<const std::int16_t> f, std::vector<VadEvent>& events);
    void push_level(float level);
    float min_level() const;
    float max_level() const;
    std::size_t preroll_cap() const;
    void end_utterance(std::vector<VadEvent>& events);

    std::uint32_t sample_rate_;
    std::unique_ptr<SpeechModel> model_;

    std::array<std::int16_t, kFrameLen> unframed_{};
    std::size_t unframed_len_ = 0;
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
};

}  // namespace vortell::engine::audio
