// The call's live recogniser, fed from the session's frame path without a lock or an allocation
// per frame.
//
//   session strand: audio(slice) -> ring          finish() / discard() -> commands (at the ring's position)
//   drainer, a task of its own on the runtime:     ring -> LiveStt::audio, then each command in order
//
// The session pushes each slice into a ring sized at the start (about 2 s) and never waits. The
// drainer hands the audio to the stream (whose `audio` locks, converts and queues a frame), and
// carries out `finish` and `discard` exactly where they fell in the audio. With the engine's
// frame clock, the drainer is a job of the clock: every 20 ms it passes on what came, on the
// clock's thread, and costs no wake-up of its own. Without one, it is a task of its own on the
// runtime: woken by the first slice of a turn and by every command, it drains every 20 ms while
// audio keeps coming, and after 100 ms without anything sleeps until the next wake-up.
//
// A slice that finds the ring full is lost; the turn it belongs to is then not streamed whole, so
// its `finish` discards what the stream heard and fails, and the caller transcribes the whole
// utterance instead (as for any failed live result).
//
// Threads: `audio`, `finish` and `discard` from the session's strand only. Dropping the feed lets
// the drainer pass on what is already queued, then releases the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "engine/live/frame_clock.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "providers/llm.h"

namespace vortell::engine {

class LiveFeed {
public:
    static constexpr std::size_t kRingSamples = 32768;  // about 2 s at 16 kHz
    static constexpr std::chrono::milliseconds kDrainPeriod{20};
    static constexpr int kIdleDrains = 5;  // empty passes before the drainer sleeps (100 ms)

    // `frames`: the engine's frame clock, whose ticks drain the feed on `lane` (a drain that
    // fails tells `on_fault`; `owner` names it in the log); none: a task of its own.
    LiveFeed(std::shared_ptr<providers::LiveStt> stream, boost::asio::any_io_executor executor,
             runtime::Clock& clock, FrameClock* frames = nullptr, unsigned lane = 0, FrameClock::Fault on_fault = {},
             std::string owner = {});
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // Caller audio of the open turn (16 kHz). Never blocks or allocates.
    void audio(std::span<const std::int16_t> samples);
    // Closes the open turn; the operation gives its text (or why there is none). Allocates.
    providers::Task<providers::Transcript> finish();
    // Abandons the open turn.
    void discard();

    struct State;

private:
    void wake();
    std::shared_ptr<State> s_;
    runtime::Sender<char> wake_;  // the drainer's wake-ups; its last sender going ends the drainer
    bool on_clock_ = false;       // drained by the frame clock's job
};

}  // namespace vortell::engine
