// What the WebSocket recognisers (Deepgram Flux, Soniox, Gladia) share: the WebSocket form of a
// base address, the TLS configuration, opening a socket with the provider's own error texts, the
// audio as bytes and frames, and the exchange of one finished utterance.
//
// The exchange is one coroutine around two synchronous halves: an `Outbox` that queues the
// utterance's frames as the connection's bounded queue makes room, and a receiver (a state
// machine per service, fed with the service's messages, the connection's end and the passing of
// its own deadline). The receiver decides when the exchange is over; the sending never outlives it.
//
//   audio -> bytes -> frames (start message, audio pieces, end marker) -> Outbox -> socket
//   socket -> receiver (texts, close, drop, deadline) -> collected text or error
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/i18n.h"
#include "platform/runtime/clock.h"
#include "platform/ws/ws.h"
#include "providers/llm.h"

namespace vortell::providers::speech_socket {

namespace ws = platform::ws;
using Clock = runtime::Clock;

// The WebSocket base of an HTTP base address: trailing "/" removed, "https://" -> "wss://",
// "http://" -> "ws://" (case-sensitive), anything else unchanged.
std::string ws_base(std::string_view base);

// The TLS configuration of a speech socket (system trust store, SNI, host-name check); "internal"
// "TLS: {}" when it cannot be built.
Result<std::shared_ptr<const ws::TlsConfig>> tls();

// Whether `url` may be used for a stream whose configured base address is `base`: a ws:// or
// wss:// address, and wss:// whenever the base is https.
bool stream_address_ok(std::string_view url, std::string_view base);

// The four texts a client names its connection failures with.
struct ConnectTexts {
    std::string_view provider;     // display name for `http::status_error` ("Deepgram", "Soniox")
    const i18n::Text* invalid;     // "{}: invalid address: {}"-like, one placeholder
    const i18n::Text* timeout;     // no placeholder
    const i18n::Text* cannot;      // "Can't connect to {}: {}"-like, one placeholder
};

struct Opened {
    std::shared_ptr<ws::Connection> conn;
};

// Opens `url` with the "Authorization" header `authorization` (none: no header) within
// `connect_limit`; wss:// addresses with `tls()`. The error, and the HTTP status of a refused
// upgrade (0 otherwise; 400 for an address that cannot be used).
struct OpenError {
    AppError error;
    std::uint16_t status = 0;
};
boost::asio::awaitable<std::expected<Opened, OpenError>> open(std::string url,
                                                              std::optional<std::string> authorization,
                                                              const ConnectTexts& texts,
                                                              std::chrono::milliseconds connect_limit);

// The words of `text` (split at white space) joined with single spaces.
std::string collapse_spaces(std::string_view text);

// Little-endian 16-bit PCM.
std::string pcm_bytes(std::span<const std::int16_t> samples);
// Bytes of `ms` of audio at `rate` (whole samples, at least one): 80 ms at 16 kHz is 2560.
std::size_t frame_bytes(std::uint32_t rate_hz, std::uint32_t ms);

// "close code {}" in each UI language, the detail of an abnormal close.
i18n::Phrase close_detail(std::uint16_t code, std::string_view reason);
// Whether a close code ends a stream normally: 1000, or no code at all.
inline bool normal_close(std::uint16_t code) { return code == 0 || code == 1000; }

struct OutFrame {
    ws::Kind kind = ws::Kind::binary;
    std::string data;
};

// The frames of an utterance: `first` (if any) as text, the bytes in pieces of `piece` bytes (the
// last one shorter), then `last` (if any) as text.
std::vector<OutFrame> utterance_frames(std::optional<std::string> first, std::string_view bytes,
                                       std::size_t piece, std::optional<std::string> last);
// The same for audio that is sent at `rate_hz` (resampled when it has another rate), in pieces of
// `piece_ms`. (A plain function on purpose: g++ 12 mishandles some temporaries in coroutine
// frames, so coroutines call this rather than build the frames inline.)
std::vector<OutFrame> audio_frames(std::optional<std::string> first, const AudioPcm16& audio, std::uint32_t rate_hz,
                                   std::uint32_t piece_ms, std::optional<std::string> last);

// The sending half of an exchange.
class Outbox {
public:
    enum class State { sending, sent, failed };

    explicit Outbox(std::vector<OutFrame> frames) : frames_(std::move(frames)) {}

    // Queues the next frames while the connection takes them; never waits.
    void pump(ws::Connection& conn);
    // `sent` once every frame was written, `failed` once sending ended otherwise.
    State state(const ws::Connection& conn);
    // The send error's text (when failed).
    const std::string& error() const { return error_; }
    // Gives up on the frames not yet written.
    void cut() {
        if (state_ != State::sending) return;
        state_ = State::failed;
        error_ = "the connection ended before all the audio was sent";
    }

private:
    std::vector<OutFrame> frames_;
    std::size_t next_ = 0;
    State state_ = State::sending;
    std::string error_;
};

// Waits until the connection has news (a message, its end, a written frame) or `deadline` on
// `clock` passes. Every wait of the recognisers on a socket goes through here.
boost::asio::awaitable<void> wait_until(ws::Connection& conn, Clock::time_point deadline, Clock& clock);

// The receiver side of an exchange, as the shell drives it. Each service implements it.
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual void start(Clock::time_point now) = 0;
    virtual void on_text(std::string_view text, Clock::time_point now) = 0;
    // A binary frame (ignored by every service, but it may restart a limit).
    virtual void on_binary(Clock::time_point now) = 0;
    virtual void on_close(std::uint16_t code, std::string_view reason, Clock::time_point now) = 0;
    virtual void on_error(const ws::Error& error, Clock::time_point now) = 0;
    virtual void on_deadline(Clock::time_point now) = 0;
    // Every frame of the utterance was written, or sending ended with an error.
    virtual void on_audio_sent(Clock::time_point now) { (void)now; }

    bool done() const { return done_; }
    Clock::time_point deadline() const { return deadline_; }
    // Why the receiving failed (once done); none when it ended with what it collected.
    const std::optional<AppError>& error() const { return error_; }

protected:
    void finish(std::optional<AppError> error = std::nullopt) {
        done_ = true;
        error_ = std::move(error);
    }
    Clock::time_point deadline_{};

private:
    bool done_ = false;
    std::optional<AppError> error_;
};

// A receiver with one limit per message, restarted by every frame received.
class PerMessageReceiver : public Receiver {
public:
    explicit PerMessageReceiver(std::chrono::milliseconds limit) : limit_(limit) {}
    void start(Clock::time_point now) override { restart(now); }
    void on_binary(Clock::time_point now) override { restart(now); }

protected:
    void restart(Clock::time_point now) { deadline_ = now + limit_; }

private:
    std::chrono::milliseconds limit_;
};

// Runs one exchange until the receiver is done. When it is, sending stops at once (a sender never
// waits past the receiver's end); an outbox that had not finished then reads as failed with
// "the connection ended before all the audio was sent".
boost::asio::awaitable<Outbox::State> exchange(ws::Connection& conn, Outbox& outbox, Receiver& receiver,
                                               Clock& clock);

}  // namespace vortell::providers::speech_socket
