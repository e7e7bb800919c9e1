// The typing sound: keyboard typing that fills the silence while the agent is busy with a tool.
//
// A 45-second loop is synthesised once per process from a fixed seed (key strikes made of two
// resonances and a noise burst, grouped into words and bursts, high-passed, normalised to
// −28 dBFS, soft-clipped and low-passed) and read by every call from its own starting point, the
// beginning of the burst the call id hashes to. A call's `TypingSound` decides each pacing step
// whether typing starts, goes on, fades out (80 ms) or stops at once, produces at most 60 ms
// ahead of the caller like agent speech, and counts what was sent as heard in real time.
//
// The loop is built under a one-time initialisation and then read concurrently; a
// `TypingSound` belongs to its session's task. `render` does not allocate once the caller's
// result buffers have their capacity.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/audio/sample_queue.h"

namespace vortell::engine::audio {

// One pacing step of agent audio: what goes to the transport now and what the caller has heard
// since the previous step (16 kHz mono).
struct Pump {
    std::vector<std::int16_t> send;
    std::vector<std::int16_t> heard;

    void clear() {
        send.clear();
        heard.clear();
    }
};

struct TypingLoop {
    std::vector<std::int16_t> samples;                      // 16 kHz mono
    std::vector<std::pair<std::size_t, std::size_t>> bursts;  // [start, end) sample spans
};

// SplitMix64; every draw advances it once.
class TypingRng {
public:
    explicit TypingRng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t draw();
    float uniform();  // [0, 1)
    float normal();   // two uniforms
private:
    std::uint64_t state_;
};

enum class KeyKind : std::uint8_t { normal, space, enter };

// Adds one key sound (press or release) at `position` of `buffer` [16 kHz], at most 45 ms long.
void strike(std::span<float> buffer, std::size_t position, KeyKind kind, bool press, TypingRng& rng, float gain);

TypingLoop synthesize(std::uint64_t seed, float length_s);

// The process's loop: 45 s from the fixed seed, built on first use.
const TypingLoop& typing_loop();

// What the session knows at a pacing step.
struct TypingCtx {
    std::optional<std::size_t> turn;  // the reply in flight
    bool agent_audio_pending = false;  // agent audio not yet heard
    bool reply_audio_waiting = false;  // the reply has audio not yet released into the playout
    bool hold = false;                 // the caller has the floor, or the call is about to end
};

class TypingSound {
public:
    using Clock = std::chrono::steady_clock;

    // `enabled`: the call carries audio both ways and the agent wants the sound. The starting
    // point in the loop comes from the call id.
    TypingSound(bool enabled, std::string_view call_id);

    bool enabled() const { return enabled_; }

    // A tool of reply `turn` started; transfers and hang-ups need no typing.
    void tool_started(std::optional<std::size_t> turn, std::string_view tool_name, Clock::time_point now);
    // The reply reported the result of a step: its tools no longer count.
    void clear_tool_started() { tool_started_.reset(); }
    // The speaker began / finished a sentence of the current turn.
    void sentence_begun() { ++sentences_begun_; }
    void sentence_voiced() { ++sentences_voiced_; }

    // One pacing step. Mixes the tail of a fade-out into `pump` in place and fills `out` (cleared
    // first) with typing-only audio.
    void render(Clock::time_point now, const TypingCtx& ctx, Pump& pump, Pump& out);
    Pump render(Clock::time_point now, const TypingCtx& ctx, Pump& pump);

    bool playing() const { return out_.has_value(); }
    std::size_t loop_pos() const { return loop_pos_; }

private:
    struct Out {
        std::optional<std::size_t> stop_at;  // where a graceful fade-out began [samples]
        Clock::time_point started;
        std::size_t produced = 0;
        std::size_t emitted = 0;
    };

    void reset_turn(std::optional<std::size_t> turn);
    float gain_at(std::size_t p, std::optional<std::size_t> stop_at) const;
    std::int16_t next_loop_sample(std::size_t p, std::optional<std::size_t> stop_at, float extra);
    void start(Clock::time_point now);
    void hard_stop(Pump& out);
    void fade_out(Pump& out);

    bool enabled_;
    const TypingLoop* loop_ = nullptr;
    std::optional<std::size_t> turn_;
    std::optional<Out> out_;
    SampleQueue queue_;  // of the typing playing: sent, not yet heard
    SampleQueue tail_send_, tail_heard_;
    std::optional<Clock::time_point> tool_started_;
    std::optional<Clock::time_point> quiet_since_;
    std::uint32_t sentences_begun_ = 0, sentences_voiced_ = 0;
    std::size_t loop_pos_ = 0;
    bool started_in_turn_ = false;
};

}  // namespace vortell::engine::audio
