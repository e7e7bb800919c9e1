// What starts a session (`SessionSpec`) and what a running session receives from transports and
// commands (`SessionControl`).
//
// A session's inbox is an unbounded multi-producer channel; only the session receives. A send to
// a session whose task has ended fails and the sender drops the message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/common/hooks.h"
#include "models/agent.h"
#include "models/call_enums.h"

namespace vortell::engine {

// What a transport or test hands the engine to start a session.
struct SessionSpec {
    std::optional<std::string> agent_id;  // none: an unsaved draft under test
    models::AgentInput agent;             // the session's own copy
    std::optional<std::string> from_number;
    std::optional<std::string> to_number;
    // One-time token by which a media socket finds the session later (Twilio, voice test).
    std::optional<std::string> token;
    // A transport attached from the start (the chat test only).
    std::shared_ptr<CallControl> transport;
    std::optional<std::string> trunk;  // the SIP account the call came in on
    std::optional<std::string> forwarded_from;
    models::CallDirection direction = models::CallDirection::inbound;
    bool voice_in = true;   // caller audio arrives (speech-to-text)
    bool voice_out = true;  // replies are spoken (text-to-speech)
    models::CallSource source = models::CallSource::sip;
};

namespace control {
// 16 kHz mono samples of the caller, one transport frame (normally 20 ms). Transports hand their
// frames to `SessionHandle::send_audio`, which normally puts them in the session's caller feed;
// this message carries a frame that took the inbox instead (`spilled`: the feed was full, see
// caller_feed.h), or one a test or a chat sends directly.
struct CallerAudio {
    std::vector<std::int16_t> samples;
    bool spilled = false;
};
struct ChatText {
    std::string text;
};
// The transport's queued agent audio has gone out after a drain request.
struct Drained {};
// The owner hung up from the application: goodbye line, then end.
struct AppHangup {};
struct CallerHangup {};
struct Stop {
    models::EndReasonKind kind = models::EndReasonKind::app_stopped;
};
// The transport's media path is up; it replaces any earlier transport.
struct Attach {
    std::shared_ptr<CallControl> transport;
};
// Keypad keys; SIP INFO and RFC 4733 send one key per message.
struct Dtmf {
    std::string keys;
};
// A job of the call on the engine's frame clock failed (threw, or ran past its budget): the
// call ends with an error.
struct Fault {
    std::string why;
};
// The transport's set-up of the call failed after the session started (the call could not be
// carried): the call ends with `error` as its error.
struct Failed {
    i18n::Phrase error;
};
}  // namespace control

using SessionControl = std::variant<control::CallerAudio, control::ChatText, control::Drained, control::AppHangup,
                                    control::CallerHangup, control::Stop, control::Attach, control::Dtmf,
                                    control::Fault, control::Failed>;

}  // namespace vortell::engine
