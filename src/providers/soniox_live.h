// One Soniox stream that follows a whole call, turn by turn.
//
//   caller audio -> audio() -> one binary frame per slice (never waits) ---------------> Soniox
//   end of turn  -> finish() -> {"type":"finalize"} ... tokens ... "<fin>" -> the turn's text
//
// Behind the handle a supervisor task keeps one connection open: it connects, sends the start
// message and 100 ms of silence, forwards audio and finalisations, sends a keep-alive after 5 s
// without any frame, and reconnects with a doubling back-off (250 ms .. 8 s, back to 250 ms after
// a connection that lasted over 10 s) when the connection ends. It stops for good on a refusal
// (status or Soniox error code 400..403, an unusable address or key) or when a connection closed
// without a word and the key check says the key has no credit or is refused; every `finish` then
// fails with the reason, and the caller transcribes its turns one by one instead.
//
// Turns: the first audio of a turn ties it to the current connection. A turn whose audio could not
// all go to that one connection (none open, reconnected in between, queue full) gets no streamed
// text: its `finish` fails at once. The n-th "<fin>" of a connection answers the n-th finalisation
// sent on it (`finish` or `discard`), so a discarded turn's text never reaches the next turn. When
// audio, a finalisation or a discard cannot be queued (the service stopped reading), the
// connection is given up at once, as after a finish that timed out: the words it holds would
// otherwise answer the next turn. A turn at another rate than the stream's is converted by one
// resampler from its first slice to its end.
//
// Threads: `audio`, `finish` and `discard` from any thread; they take the stream's lock only for
// short steps that never wait for the network. Dropping the handle closes the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "providers/llm.h"
#include "providers/soniox.h"

namespace vortell::providers::soniox {

enum class TurnState : std::uint8_t { idle, streaming, partial };

// The supervisor's wait before the next attempt.
class Backoff {
public:
    explicit Backoff(const LiveLimits& limits) : limits_(limits), next_(limits.first_backoff) {}
    std::chrono::milliseconds current() const { return next_; }
    // The wait to use now; the next one is twice as long, at most `max_backoff`.
    std::chrono::milliseconds take() {
        const auto now = next_;
        next_ = std::min(next_ * 2, limits_.max_backoff);
        return now;
    }
    void reset() { next_ = limits_.first_backoff; }

private:
    LiveLimits limits_;
    std::chrono::milliseconds next_;
};

// A refusal that stops the stream for good: HTTP status or Soniox error code 400..403.
inline bool stops_stream(std::uint16_t status) { return status >= 400 && status <= 403; }

struct LiveShared;

class SonioxLive final : public LiveStt {
public:
    explicit SonioxLive(std::shared_ptr<LiveShared> shared) : s_(std::move(shared)) {}
    ~SonioxLive() override;

    void audio(std::span<const std::int16_t> samples) override;
    Task<Transcript> finish() override;
    void discard() override;

    // For tests and logs: the identity of the open connection (0: none), and why the stream
    // stopped (none while it runs).
    std::uint64_t connection() const;
    std::optional<i18n::Phrase> last_error() const;
    TurnState turn() const;
    // Tests only: expires once the handle and the supervisor are both gone.
    std::weak_ptr<const void> test_state() const { return s_; }

private:
    std::shared_ptr<LiveShared> s_;
};

// Starts the stream (its supervisor runs on `client`'s executor).
std::shared_ptr<SonioxLive> open_live(const Soniox& client, const SttOptions& options, std::uint32_t rate_hz);

}  // namespace vortell::providers::soniox
