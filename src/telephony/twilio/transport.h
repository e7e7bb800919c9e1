// The transport a session gets from a Twilio media stream: agent audio back to Twilio, clearing
// it when the caller interrupts, ending the call and transferring it through the REST interface.
//
//   send_audio: 16 kHz -> resample to 8 kHz -> mu-law -> media messages of at most 1600 bytes
//               (200 ms), then one playback mark "a{n}"; Twilio echoes the mark once it has played
//               everything before it, and the stream tells the session "playback done"
//   clear:      a clear message; the outbound resampler starts afresh
//   ended:      the mark "end", a wait (at most 10 s) for its echo so the caller hears the last
//               words, the close frame, then the call completed through REST (not after a
//               transfer, nor when Twilio already stopped the stream)
//   transfer:   the call's TwiML replaced by a Dial to the target, which must be an E.164 number
//               the owner configured (the agent's transfer number or the owner's alert phone)
//
// Every message goes through one `StreamOutbox`, so Twilio receives media, marks, clears and the
// close in the order they were queued; only the outbox's writer touches the socket. Nothing here
// waits on the network: `send_audio` converts and queues.
//
// Threads: shared between the socket task and the session, which calls it from its own strand.
// The outbound conversion is the only state behind a mutex (this call's own, never shared); the
// mark counter and the closed flag are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "engine/audio/resampler.h"
#include "models/call_enums.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "telephony/twilio/rest.h"
#include "telephony/twilio/stream_protocol.h"

namespace vortell::telephony::twilio {

// Where a stream's outgoing messages go: one queue drained in order by one writer.
class StreamOutbox {
public:
    virtual ~StreamOutbox() = default;
    // Queues a text message; never waits. A peer that stops reading loses its stream rather than
    // making the queue grow without end.
    virtual void send_text(std::string text) = 0;
    // Queues the close frame (without a code) after what is queued; later messages are dropped.
    virtual void close() = 0;
};

class TwilioTransport : public std::enable_shared_from_this<TwilioTransport> {
public:
    struct Parts {
        std::shared_ptr<StreamOutbox> out;
        std::string stream_sid;
        std::string call_sid;  // empty: no REST hang-up or transfer is possible
        // The stored Twilio account, asked for when a REST request is about to be made.
        std::function<Result<std::optional<TwilioApi>>()> rest;
        // The numbers a transfer may go to, read at the moment of the transfer.
        std::function<std::vector<std::string>()> transfer_targets;
        boost::asio::any_io_executor executor;  // runs the ending task
        runtime::Clock* clock = nullptr;        // none: the system clock
        std::chrono::milliseconds end_mark_wait{10'000};
    };

    static std::shared_ptr<TwilioTransport> create(Parts parts);

    // ---- what the session calls ----
    void send_audio(std::span<const std::int16_t> samples);
    void clear();
    // The session has ended with `status`; returns at once (the error text is not used).
    void ended(models::CallStatus status, std::optional<std::string> error);
    bool can_transfer() { return true; }
    boost::asio::awaitable<Result<void>> transfer(std::string target);

    // ---- what the socket task calls ----
    void send_mark(std::string_view name);
    // The number of the last playback mark sent.
    std::uint64_t mark_counter() const { return marks_.load(); }
    // Twilio echoed the mark "end".
    void end_mark_echoed();
    // The stream has ended (Twilio's stop, or the socket's end): nothing more will be played, and
    // an ending waiting for the end mark stops waiting.
    void stream_closed();
    bool closed() const { return closed_.load(); }
    const std::string& call_sid() const { return call_sid_; }

private:
    explicit TwilioTransport(Parts parts);
    static boost::asio::awaitable<void> finish(std::shared_ptr<TwilioTransport> self, bool wait_for_mark,
                                               bool hang_up);

    const std::shared_ptr<StreamOutbox> out_;
    const OutgoingMessages messages_;
    const std::string call_sid_;
    const std::function<Result<std::optional<TwilioApi>>()> rest_;
    const std::function<std::vector<std::string>()> transfer_targets_;
    const boost::asio::any_io_executor executor_;
    runtime::Clock& clock_;
    const std::chrono::milliseconds end_mark_wait_;

    std::mutex audio_mu_;
    engine::audio::Resampler resampler_;  // GUARDED_BY(audio_mu_): 16 kHz -> 8 kHz
    std::vector<std::int16_t> narrow_;    // GUARDED_BY(audio_mu_): the 8 kHz samples
    std::string mulaw_;                   // GUARDED_BY(audio_mu_)

    std::atomic<std::uint64_t> marks_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> ended_{false};
    // The end-mark signal: keeps a wake-up given while nobody waits.
    runtime::Sender<int> end_signal_;
    std::optional<runtime::Receiver<int>> end_wait_;  // taken by the one ending
};

}  // namespace vortell::telephony::twilio
