// The recording of one call: a mono WAV file (16-bit, 16,000 Hz) in which the caller's audio is
// the clock and the agent audio the caller has heard is mixed in, in the order it was heard, as
// caller frames arrive. What is left of the agent audio at the end is written after the
// caller's audio, unmixed.
//
// Owned by the call's session; one task only. The file goes through an 8,192-byte buffer, so a
// caller frame costs a copy and, every few frames, one write; no allocation per frame.
//
// Failures: opening is reported by `create`. A write error during the call does not stop the
// call; it is remembered, nothing more is written, and `finish` then removes the partial file and
// reports no recording. The header written by `finish` describes exactly the bytes that reached
// the file; a call longer than a WAV file can describe (about 37 hours) is cut there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "engine/audio/sample_queue.h"

namespace vortell::engine::audio {

class Recorder {
public:
    static constexpr std::uint32_t kSampleRateHz = 16000;

    // Creates (or truncates) the file, mode 0600, and buffers the header with data length 0.
    // An error that keeps the file from being opened is `io`.
    static Result<Recorder> create(const std::filesystem::path& path);

    Recorder(Recorder&&) noexcept;
    Recorder& operator=(Recorder&&) noexcept;
    // Without `finish` the file is closed as it stands (its header claims no data).
    ~Recorder();

    // One caller frame: each sample gets the oldest heard agent sample added (saturating), and
    // the result is written.
    void caller(std::span<const std::int16_t> frame);
    // Agent audio the caller has just heard, queued for mixing.
    void agent_heard(std::span<const std::int16_t> samples);
    // Samples appended to the file as they are.
    void write(std::span<const std::int16_t> samples);

    // Writes the rest of the agent audio, flushes and writes the final header. The path as text
    // (ill-formed UTF-8 replaced by U+FFFD) when the file holds audio and every write succeeded;
    // otherwise the file is removed and there is no recording. Only the first call does work.
    std::optional<std::string> finish();

    // Data bytes that reached the file or its buffer.
    std::uint32_t bytes() const;
    // A write error happened; the recording will not be kept.
    bool failed() const;
    std::size_t agent_queued() const;
    const std::filesystem::path& path() const;

private:
    struct State;
    explicit Recorder(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace vortell::engine::audio
