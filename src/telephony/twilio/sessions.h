// What the Twilio routes need of the call engine, as a small port: start a session for an
// admitted call, let the media stream claim it with its one-time token, and tell a live session
// that Twilio reported its call over. The engine implements it (engine_sessions.h); tests use
// fakes, so the webhooks and the media stream are tested without a running engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "models/agent.h"
#include "models/call_enums.h"

namespace vortell::telephony::twilio {

class TwilioTransport;

// One live session, as the media stream and the status callback reach it. Every message returns
// false once the session has ended and takes no more.
class StreamSession {
public:
    virtual ~StreamSession() = default;
    virtual std::string call_id() const = 0;
    virtual models::CallSource source() const = 0;
    // The stream becomes the session's transport.
    virtual bool attach(std::shared_ptr<TwilioTransport> transport) = 0;
    // One piece of caller audio, 16 kHz mono.
    virtual bool caller_audio(std::span<const std::int16_t> samples) = 0;
    // Twilio has played out all agent audio sent so far.
    virtual bool playback_done() = 0;
    virtual bool dtmf(std::string keys) = 0;
    virtual bool caller_hangup() = 0;
    virtual bool stop(models::EndReasonKind reason) = 0;
};

class CallSessions {
public:
    // What the voice webhook starts: an inbound Twilio call answered by `agent`.
    struct Start {
        models::Agent agent;
        std::optional<std::string> caller;
        std::string called;
        std::optional<std::string> forwarded_from;
        std::string token;  // the media stream's one-time token
    };

    virtual ~CallSessions() = default;
    // Waits, holding no thread and for a few seconds at most, until the long work a start needs is
    // done (the engine's speech model), so that `start`, which blocks where a call's set-up runs,
    // never waits for it there.
    virtual boost::asio::awaitable<void> ready_to_start() { co_return; }
    // Starts the session; its call id, or why it could not start.
    virtual Result<std::string> start(Start start) = 0;
    // The live session holding this one-time token, whose token is cleared so it works once; none
    // when no live session holds it.
    virtual std::unique_ptr<StreamSession> take_by_token(std::string_view token) = 0;
    // The live session of a call; none once it has ended.
    virtual std::unique_ptr<StreamSession> by_call(std::string_view call_id) = 0;
};

}  // namespace vortell::telephony::twilio
