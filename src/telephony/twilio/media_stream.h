// The media-stream socket of one Twilio call ("/twilio/stream"), from the WebSocket upgrade on.
//
//   upgraded -> waiting for "start" (at most 10 s) -> claim the session by its one-time token
//   -> attach the transport -> stream (caller audio in, marks, DTMF) -> stop / close / error
//   -> tell the session why -> close
//
// The claim: the token must be one the voice webhook put into this call's TwiML, held by a live
// Twilio session, and the start's call SID must be the one the webhook admitted with it. A token
// is used up by its first presentation, even when the claim is then refused. Nothing of a session
// is touched before its claim succeeds; a session nobody claims ends by itself.
//
// The protocol decisions are plain functions and a synchronous object (`StreamCall`), so they are
// tested message by message; `run_stream` is the thin coroutine around them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/audio/resampler.h"
#include "platform/ws/ws.h"
#include "telephony/twilio/sessions.h"
#include "telephony/twilio/stream_protocol.h"
#include "telephony/twilio/transport.h"
#include "telephony/twilio/webhooks.h"

namespace vortell::telephony::twilio {

struct StreamLimits {
    std::chrono::milliseconds start_wait{10'000};     // the upgrade to a valid "start"
    std::chrono::milliseconds end_mark_wait{10'000};  // the session's end to the echo of "end"
    // One message from Twilio (a 20 ms media message is under 1 KiB).
    std::size_t max_message_bytes = 64 * 1024;
    // The outgoing queue: far beyond what a reading peer ever holds (20 ms of agent audio is one
    // media message and one mark, about 400 bytes); a peer that stops reading loses the stream.
    std::size_t send_queue_frames = 4096;
    std::size_t send_queue_bytes = 4 << 20;
};

// The socket options of the stream's upgrade.
platform::ws::ConnectOptions stream_socket_options(const StreamLimits& limits);

// A claimed stream: the session and what the voice webhook left for it.
struct ClaimedStream {
    std::unique_ptr<StreamSession> session;
    PendingStream pending;
};

// Takes the session of `start`'s token (consuming the token) and checks it is this stream's:
// none when no live session holds the token, the voice webhook did not announce it, the session
// is not a Twilio call, or the start's call SID differs from the admitted one.
std::optional<ClaimedStream> claim_stream(const StartInfo& start, CallSessions& sessions, PendingStreams& pending);

// The running stream after its claim: Twilio's messages turned into session messages.
class StreamCall {
public:
    StreamCall(std::unique_ptr<StreamSession> session, std::shared_ptr<TwilioTransport> transport);

    // One text message from Twilio. False once Twilio stopped the stream.
    bool on_text(std::string_view text);
    // The stream has ended (after `on_text` gave false, or the socket closed or failed): the
    // session hears "caller hung up" after Twilio's stop, otherwise a stop with "connection_lost"
    // (calls are taken) or "calls_off".
    void finish(bool taking_calls);

    bool stopped() const { return stopped_; }
    StreamSession& session() { return *session_; }

private:
    std::unique_ptr<StreamSession> session_;
    std::shared_ptr<TwilioTransport> transport_;
    engine::audio::Resampler inbound_;  // 8 kHz -> 16 kHz
    std::string media_bytes_;
    std::vector<std::int16_t> narrow_;
    std::vector<std::int16_t> wide_;
    bool stopped_ = false;
};

// The place an admitted upgrade holds among the upgrades waiting for "start" (`PendingStreams`)
// until its wait is over; given back at the latest when the last handle goes (an upgrade that
// never opened).
class UpgradePlace {
public:
    UpgradePlace(std::shared_ptr<TwilioWebhooks> hooks, std::uint64_t ticket) : hooks_(std::move(hooks)), ticket_(ticket) {}
    ~UpgradePlace() { release(); }
    UpgradePlace(const UpgradePlace&) = delete;
    UpgradePlace& operator=(const UpgradePlace&) = delete;
    // The upgrade's connection, closed when a newer upgrade pushes this one out (or it can claim
    // nothing any more).
    void bind(const std::shared_ptr<platform::ws::Connection>& conn) {
        std::weak_ptr<platform::ws::Connection> weak = conn;
        hooks_->pending_streams().bind_upgrade(ticket_, [weak] {
            if (auto c = weak.lock()) c->cancel();
        });
    }
    void release() {
        if (!released_.exchange(true)) hooks_->pending_streams().release_upgrade(ticket_);
    }

private:
    std::shared_ptr<TwilioWebhooks> hooks_;
    const std::uint64_t ticket_;
    std::atomic<bool> released_{false};
};

// Runs one media stream over an upgraded socket until it ends; `place` is given back once the
// stream's "start" was read and claimed (or the wait for it ended).
boost::asio::awaitable<void> run_stream(std::shared_ptr<TwilioWebhooks> hooks,
                                        std::shared_ptr<platform::ws::Connection> conn, StreamLimits limits,
                                        std::shared_ptr<UpgradePlace> place = nullptr);

}  // namespace vortell::telephony::twilio
