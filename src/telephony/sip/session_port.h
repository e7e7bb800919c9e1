// What a SIP call exchanges with the agent's call session, in the engine's terms: the
// `CallControl` a session drives its transport through, the `CallSession` messages a transport
// sends the session, and the start of a session for an admitted call.
//
// These are the engine's interfaces as the SIP side uses them, so that the SIP area does not
// depend on the engine: the application adapts the engine's sessions to them
// (commands/sip_engine.h, installed as `UaHost::start_session`), and `SipCall` is the
// `CallControl` of SIP calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "models/agent.h"
#include "models/call_enums.h"

namespace vortell::telephony::sip {

// What a transport offers a session. Operations from the session's strand.
class CallControl {
public:
    virtual ~CallControl() = default;
    // Agent audio, 16-bit samples at 16 kHz; returns at once.
    virtual void send_audio(std::span<const std::int16_t> samples) = 0;
    // Drops queued agent audio (barge-in).
    virtual void clear() = 0;
    // The session has ended the call; the transport finishes it on its own and returns at once.
    virtual void ended(models::EndReasonKind kind, std::optional<std::string> detail) = 0;
    virtual bool can_transfer() const = 0;
    // Hands the caller to `target`; success means the transfer happened (the session then ends
    // the call with `transferred`), an error is told to the language model.
    virtual boost::asio::awaitable<Result<void>> transfer(std::string target) = 0;
};

// The messages a transport sends a session. Sending never blocks and a session that has gone
// ignores them. Any thread.
class CallSession {
public:
    virtual ~CallSession() = default;
    virtual void caller_audio(std::span<const std::int16_t> samples) = 0;  // 16 kHz
    virtual void digit(char digit) = 0;
    virtual void playback_done() = 0;
    virtual void caller_hung_up() = 0;
    virtual void stop(models::EndReasonKind reason) = 0;
    // The call's set-up failed after the session started: the session ends as an error with
    // `error` as the call's error.
    virtual void failed(i18n::Phrase error) = 0;
    virtual void attach(std::shared_ptr<CallControl> control) = 0;
};

// What SIP admission hands the engine to start a call: source sip, direction inbound, speech
// recognition and synthesis on.
struct SessionRequest {
    models::Agent agent;
    std::optional<std::string> caller;
    std::optional<std::string> called;
    std::string trunk_label;  // the SIP account's label
    std::optional<std::string> forwarded_from;
};

struct StartedSession {
    std::string call_id;  // the engine's 8-character call id
    std::shared_ptr<CallSession> session;
};

// Starts the agent's session; it waits for the attach message (30 s in the engine).
using StartSession = std::function<boost::asio::awaitable<Result<StartedSession>>(SessionRequest)>;

}  // namespace vortell::telephony::sip
