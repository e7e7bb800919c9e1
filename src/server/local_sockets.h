// The two WebSockets of the application's own page on the local server:
//
//   "/local/voice?token=…"    the browser voice test: the page's microphone is the caller, the
//                             agent's audio goes back to its speaker;
//   "/local/monitor?token=…"  the live monitor: the caller and the agent of a phone call in
//                             progress, as one stereo stream.
//
// Both are opened with a one-time token that an engine command handed the page; the token is the
// only credential and the check uses it up. The engine's side is reached through the ports below
// (`VoiceSessions`, `MonitorSource`), so the sockets are tested with fakes and the engine plugs in
// once it runs.
//
// Wire format. Text messages are compact JSON objects tagged by "type":
//   voice, server -> page:   {"type":"ready","call_id":…}, {"type":"clear"},
//                            {"type":"ended","status":…,"error":… or null} (a close follows)
//   voice, page -> server:   {"type":"playback_done"}, {"type":"stop"}
//   monitor, server -> page: {"type":"ready","call_id":…,"sample_rate":16000,"channels":2},
//                            {"type":"clear"}, {"type":"ended","status":…} (a close follows)
// Binary messages are 16-bit little-endian PCM at 16 kHz: the caller's microphone (voice, page ->
// server, mono), the agent (voice, server -> page, mono, one message per slice the session sends),
// and interleaved caller/agent pairs (monitor).
//
// Back-pressure: every outgoing queue is bounded (`LocalSocketLimits`); a page that does not read
// fast enough to keep its queue below the bound is disconnected rather than buffered without end.
// The monitor hub additionally drops frames for a listener whose own queue is full.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/call_enums.h"
#include "platform/runtime/error.h"
#include "server/http_server.h"

namespace vortell::server {

// ---- the voice test ---------------------------------------------------------------------------

// What the session's transport tells the page. The voice socket implements it; the engine's
// transport for a voice test (can_transfer false, transfer refused) forwards to it. Calls never
// block and never fail: once the page is gone they do nothing.
class VoiceLink {
public:
    virtual ~VoiceLink() = default;
    // One binary message: the samples (16 kHz mono) as 16-bit little-endian, unpaced.
    virtual void send_audio(std::span<const std::int16_t> samples) = 0;
    // {"type":"clear"}: the page drops the agent audio it has not played yet.
    virtual void clear() = 0;
    // {"type":"ended",…} and then a close frame without a code.
    virtual void ended(models::CallStatus status, std::optional<std::string> error) = 0;
};

// A voice-test session claimed with its token (the engine's session handle). Each message
// returns false once the session has ended and no longer takes messages.
class VoiceSession {
public:
    virtual ~VoiceSession() = default;
    virtual std::string call_id() const = 0;
    virtual bool caller_audio(std::span<const std::int16_t> samples) = 0;
    // The page has played out all agent audio it received.
    virtual bool playback_done() = 0;
    // Stop with the end reason "test_stopped".
    virtual bool stop_test() = 0;
    // The page's link becomes the session's transport.
    virtual bool attach(std::shared_ptr<VoiceLink> link) = 0;
};

class VoiceSessions {
public:
    virtual ~VoiceSessions() = default;
    // The live session that holds this one-time token, which is cleared so it works once; none
    // when no session holds it.
    virtual std::unique_ptr<VoiceSession> take_by_token(std::string_view token) = 0;
};

// ---- the live monitor -------------------------------------------------------------------------

struct MonitorFrame {
    enum class Kind : std::uint8_t { audio, clear, ended };
    Kind kind = Kind::audio;
    // `audio`: interleaved stereo 16-bit little-endian pairs (caller, agent), shared by listeners.
    std::shared_ptr<const std::string> audio;
    // `ended`: the call's final status ("hangup" when the call's audio tap went away without one).
    models::CallStatus status = models::CallStatus::hangup;
};

// One listener's subscription to a call; dropping it unsubscribes.
class MonitorFeed {
public:
    virtual ~MonitorFeed() = default;
    virtual std::string call_id() const = 0;
    // The next frame; `closed` when the call will send no more, `cancelled` when the awaiting
    // coroutine was cancelled. A cancelled wait must consume nothing (it is raced against the
    // page's messages): `runtime::Receiver::receive` behaves so.
    virtual boost::asio::awaitable<runtime::Outcome<MonitorFrame>> next() = 0;
};

class MonitorSource {
public:
    virtual ~MonitorSource() = default;
    // Uses the one-time monitor token up; none when it is unknown, expired or its call has no
    // audio tap (ended, or a test).
    virtual std::unique_ptr<MonitorFeed> subscribe(std::string_view token) = 0;
};

// ---- the routes -------------------------------------------------------------------------------

struct LocalSocketLimits {
    std::size_t max_message_bytes = 64 * 1024;  // one message from the page
    std::size_t send_queue_frames = 256;        // voice: about 5 s of 20 ms slices
    std::size_t send_queue_bytes = 1 << 20;
};

// The handlers of "/local/voice" and "/local/monitor". The port is asked for at each request
// (null: nothing can be claimed yet, every token is refused).
Handler voice_route(std::function<std::shared_ptr<VoiceSessions>()> sessions, LocalSocketLimits limits = {});
Handler monitor_route(std::function<std::shared_ptr<MonitorSource>()> source, LocalSocketLimits limits = {});

// The 401 bodies (Romanian only, as the page never shows them).
inline constexpr std::string_view kVoiceTokenRefused = "Token de sesiune invalid sau deja folosit.";
inline constexpr std::string_view kMonitorTokenRefused = "Token de ascultare invalid, expirat sau deja folosit.";

// ---- the message texts (also what tests compare against) -----------------------------------------

std::string voice_ready_text(std::string_view call_id);
std::string voice_ended_text(models::CallStatus status, const std::optional<std::string>& error);
std::string clear_text();
std::string monitor_ready_text(std::string_view call_id);
std::string monitor_ended_text(models::CallStatus status);

enum class VoiceClientMessage : std::uint8_t { playback_done, stop };
// None for text that is not such a message (not JSON, not an object, another "type").
std::optional<VoiceClientMessage> read_voice_client_message(std::string_view text);

// A query string as names and decoded values ('+' is a blank); none when a '%' escape is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

}  // namespace vortell::server
