// The recording of one call: a mono WAV file (16-bit, 16,000 Hz) with the caller's audio and the
// agent audio the caller has heard mixed into one track.
//
//   session strand: caller(frame), agent_heard(slice) -> mixed in memory -> lock-free queue
//   recording writer (a thread of the process): every 250 ms appends the queue to the file and
//   rewrites the header, so the file always describes the audio it holds
//   finish(): the rest, the final header; `repair` mends a file a crash left behind
//
// Mixing: the two sides are put side by side as they arrive. Caller audio with no agent audio
// waiting for it is held until the end of the session's 20 ms tick (`commit`), so agent audio
// heard in the same tick is mixed into it; what is still unmatched then is written alone (the
// agent was silent). Agent audio waits at most `kAgentCarry` samples for caller audio to go with;
// past that the oldest goes alone (the caller's audio has a gap), so the sides never drift apart by
// more than that and the agent's queue is bounded.
//
// Threads: `caller`, `agent_heard`, `write` and `commit` from the owning session's strand only; they
// never touch the file, lock or allocate. `finish` and `flush` from the owner's task (they write
// synchronously, under the recording's own lock, which the writer takes for its passes).
//
// Failures: opening is reported by `create`. A write error during the call does not stop the
// call; it is remembered, nothing more is written, and `finish` then removes the partial file and
// reports no recording. A call longer than a WAV file can describe (about 37 hours) is cut there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace vortell::engine::audio {

class Recorder {
public:
    static constexpr std::uint32_t kSampleRateHz = 16000;
    // Agent audio kept waiting for caller audio at most [samples]: 100 ms.
    static constexpr std::size_t kAgentCarry = 1600;
    // The writer's period.
    static constexpr std::chrono::milliseconds kWritePeriod{250};

    // Creates (or truncates) the file, mode 0600, with a header describing no data yet. An error
    // that keeps the file from being opened is `io`.
    static Result<Recorder> create(const std::filesystem::path& path);

    Recorder(Recorder&&) noexcept;
    Recorder& operator=(Recorder&&) noexcept;
    // Without `finish` the file keeps what was written, with a header that says so.
    ~Recorder();

    // One caller frame.
    void caller(std::span<const std::int16_t> frame);
    // Agent audio the caller has just heard.
    void agent_heard(std::span<const std::int16_t> samples);
    // Samples appended to the recording as they are.
    void write(std::span<const std::int16_t> samples);
    // The end of a 20 ms tick: caller audio nothing was heard with goes alone.
    void commit();

    // Writes the rest, flushes and writes the final header. The path as text (ill-formed UTF-8
    // replaced by U+FFFD) when the file holds audio and every write succeeded; otherwise the file
    // is removed and there is no recording. Only the first call does work (a recording already
    // finished by `finish_open_recordings` is reported as it ended).
    std::optional<std::string> finish();
    // Hands what is queued to the file now, header included (the writer does this every
    // `kWritePeriod`).
    void flush();

    // Data bytes of the recording so far (written or on their way).
    std::uint32_t bytes() const;
    // A write error happened; the recording will not be kept.
    bool failed() const;
    // That error was the disk's lack of room (ENOSPC, EDQUOT): the data disk is full.
    bool out_of_room() const;
    std::size_t agent_queued() const;
    const std::filesystem::path& path() const;

    struct File;

private:
    struct State;
    explicit Recorder(std::unique_ptr<State> state);
    void emit(std::span<const std::int16_t> samples);
    void emit_mixed(std::span<const std::int16_t> caller, std::size_t agent_n);
    std::unique_ptr<State> s_;
};

// Writes what every open recording holds and its final header, and closes them: for a shutdown
// that cannot wait for the calls' own ends. The sessions' later `finish` report what was kept.
void finish_open_recordings();

// A recording a previous run left (killed in the middle of a call): the header is made to
// describe the whole audio the file holds. The data bytes; 0 when there is no audio, and then the
// file is removed. An error (`io`, or `corrupt_file` for a file that is not such a recording)
// leaves the file as it is.
Result<std::uint32_t> repair_recording(const std::filesystem::path& path);

}  // namespace vortell::engine::audio
