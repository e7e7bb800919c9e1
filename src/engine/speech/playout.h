// The agent's audio of one call: appended as it is released, handed to the transport a little
// ahead of the caller, and counted as heard by the wall clock.
//
//   samples  |----- heard -----|--- sent, in flight ---|--- queued, not yet sent ---|
//
// `heard` ≤ `sent` ≤ samples. Every 20 ms `pump` moves `heard` forward by the time elapsed since
// the anchor (capped at `sent`) and tops the transport up: nothing while 160 ms or more is in
// flight, otherwise up to 240 ms ahead of `heard`. So the transport receives bursts of about
// 80 ms and never holds more than 240 ms of agent audio: a barge-in costs at most that.
//
// Segments remember which text each stretch of audio carries, for barge-in decisions and for
// resuming at the start of an interrupted sentence.
//
// Owned by the session; one task. `pump` copies only what it returns into the caller's buffers
// (their capacity is reused); `samples` only grows until `reset`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/typing_sound.h"
#include "engine/common/types.h"
#include "platform/runtime/clock.h"

namespace vortell::engine {

inline constexpr std::uint32_t kSampleRateHz = 16000;
inline constexpr std::size_t kAheadMax = 3840;   // 240 ms: never more ahead of the caller
inline constexpr std::size_t kInFlightLow = 2560;  // 160 ms: top up only below this

// Samples in `d` of 16 kHz audio: whole microseconds × 16,000 ÷ 1,000,000, truncated; never
// negative.
std::size_t samples_in(runtime::Clock::duration d);

// RMS ÷ 32,768 of a stretch of samples (64-bit sums); 0 for none.
float level_of(std::span<const std::int16_t> samples);

struct Segment {
    std::string text;
    std::size_t start = 0;  // index in `samples`
    SpeechKind kind = SpeechKind::reply;
};

class Playout {
public:
    using time_point = runtime::Clock::time_point;

    // `paced` false (a text-only chat): everything queued is handed over at once.
    explicit Playout(bool paced = true);

    // Opens a segment at the end of the queued audio; a segment that has no audio yet is
    // replaced instead.
    void begin(SpeechKind kind, std::string text);
    // Appends released audio; never moves `sent` or `heard`.
    void append(std::span<const std::int16_t> samples);

    // One pacing step at `now`: fills `out.send` with what to hand to the transport and
    // `out.heard` with what the caller has heard since the previous step. Nothing moves while
    // paused.
    void pump(time_point now, audio::Pump& out);

    // The agent has just asked the caller a question (for the barge-in pause).
    bool question_just_asked() const;

    // Barge-in: stop sending; audio in flight will be sent again.
    void pause();
    // Resumes at `position` (≤ queued); `heard` and `sent` both move there.
    void resume_at(std::size_t position);
    // Empties everything; `paced` stays.
    void reset();

    // The segment being heard: the last whose start ≤ heard (the first when none is).
    const Segment* current() const;
    // Everything queued but not yet heard belongs to segments of kind `kind` (false when nothing
    // is left or there are no segments).
    bool rest_is(SpeechKind kind) const;
    // Samples of kind `kind` the caller has heard.
    std::size_t heard_of(SpeechKind kind) const;
    // The last segment whose start ≤ `position`, as an index; none without segments.
    std::optional<std::size_t> segment_at(std::size_t position) const;

    const std::vector<std::int16_t>& samples() const { return samples_; }
    const std::vector<Segment>& segments() const { return segments_; }
    std::size_t queued() const { return samples_.size(); }
    std::size_t sent() const { return sent_; }
    std::size_t heard() const { return heard_; }
    bool paused() const { return paused_; }
    bool paced() const { return paced_; }
    // Everything queued has been heard.
    bool drained() const { return heard_ >= samples_.size(); }

private:
    std::vector<std::int16_t> samples_;
    std::vector<Segment> segments_;
    std::optional<std::pair<time_point, std::size_t>> anchor_;  // (instant, heard then)
    std::size_t sent_ = 0;
    std::size_t heard_ = 0;
    bool paused_ = false;
    bool paced_ = true;
};

// Where speech resumes after a barge-in pause at heard position `p`: the start of the
// interrupted sentence when it began at most 1.2 s earlier, else the quietest 10 ms block of
// the last 0.6 s (never before the sentence's start), or `p` when no whole block fits.
std::size_t resume_point(const Playout& playout, std::size_t p);

}  // namespace vortell::engine
