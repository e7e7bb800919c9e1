// The vocabulary of the call engine: call phases, the rows of the active-calls list, the kinds of
// agent speech and desktop notifications, how a call ends, and the UI events a session sends to
// the window ("call:started", "call:turn", "call:partial", "call:state", "call:ended",
// "call:level", "call:audio").
//
// Events are written with every key present (null for what is absent); `emit` (hooks.h) hands
// them to the host as JSON values whose keys are in sorted order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/phrase.h"
#include "models/call.h"
#include "models/call_enums.h"

namespace vortell::engine {

// What the window shows of a live call. A session starts connecting.
enum class CallPhase : std::uint8_t { connecting, listening, thinking, speaking, tool, transferring, ending };
VORTELL_JSON_ENUM(CallPhase, "connecting", "listening", "thinking", "speaking", "tool", "transferring", "ending")

// The kind byte of a desktop notification; the shell shows each kind only as its setting allows.
// `storage`: the calls are not being saved (the data disk is full); always shown.
enum class NotifyKind : std::uint8_t { transfer = 0, call_failed = 1, new_call = 2, availability = 3, storage = 5 };

// What a stretch of agent audio is: it decides whether the caller may interrupt it.
enum class SpeechKind : std::uint8_t { opening = 0, fixed_line = 1, reply = 2, filler = 3 };

// How a caller utterance related to the agent's speech when it began.
enum class UttTag : std::uint8_t { plain = 0, paused = 1, over = 2 };

// Whether caller speech may interrupt what the agent is saying now.
enum class BargeVerdict : std::uint8_t { pause = 0, listen = 1, ignore = 2 };

// How the agent ends a call: hang up, or hand the call to `target`.
struct Hangup {
    bool operator==(const Hangup&) const = default;
};
struct Transfer {
    std::string target;
    std::optional<std::string> note;
    bool operator==(const Transfer&) const = default;
};
using EndAction = std::variant<Hangup, Transfer>;

// An end waiting for the agent to finish speaking.
struct PendingEnd {
    EndAction action;
    models::CallStatus status = models::CallStatus::hangup;
    models::CallEndReason reason;
};

// How the call ended; the first end written wins. The message is kept as what it says, so the
// call's row reads in the UI language of whoever looks at it later.
struct EndRecord {
    std::optional<i18n::Phrase> message;
    models::CallStatus status = models::CallStatus::hangup;
    models::CallEndReason reason;
};

// One row of the active-calls list.
struct ActiveCall {
    models::Call call;  // numbers masked when the settings ask for it
    CallPhase phase = CallPhase::connecting;
    std::optional<std::string> last_caller_text;
    std::optional<std::string> last_agent_text;
};
constexpr auto json_record(const ActiveCall*) {
    using A = ActiveCall;
    return json::record<A>("ActiveCall", json::req("call", &A::call), json::req("phase", &A::phase),
                           json::opt("last_caller_text", &A::last_caller_text),
                           json::opt("last_agent_text", &A::last_agent_text));
}

// ---- UI events -----------------------------------------------------------------------------

struct CallStartedEvent {
    static constexpr std::string_view kName = "call:started";
    models::Call call;
};
constexpr auto json_record(const CallStartedEvent*) {
    return json::record<CallStartedEvent>("CallStartedEvent", json::req("call", &CallStartedEvent::call));
}

struct CallTurnEvent {
    static constexpr std::string_view kName = "call:turn";
    std::string call_id;
    models::CallTurn turn;
};
constexpr auto json_record(const CallTurnEvent*) {
    using E = CallTurnEvent;
    return json::record<E>("CallTurnEvent", json::req("call_id", &E::call_id), json::req("turn", &E::turn));
}

struct CallPartialEvent {
    static constexpr std::string_view kName = "call:partial";
    std::string call_id;
    models::TurnRole role = models::TurnRole::agent;
    std::string text;
};
constexpr auto json_record(const CallPartialEvent*) {
    using E = CallPartialEvent;
    return json::record<E>("CallPartialEvent", json::req("call_id", &E::call_id), json::req("role", &E::role),
                           json::req("text", &E::text));
}

struct CallStateEvent {
    static constexpr std::string_view kName = "call:state";
    std::string call_id;
    CallPhase phase = CallPhase::connecting;
    std::optional<std::string> detail;
};
constexpr auto json_record(const CallStateEvent*) {
    using E = CallStateEvent;
    return json::record<E>("CallStateEvent", json::req("call_id", &E::call_id), json::req("phase", &E::phase),
                           json::opt("detail", &E::detail));
}

struct CallEndedEvent {
    static constexpr std::string_view kName = "call:ended";
    std::string call_id;
    models::CallSource source = models::CallSource::sip;
    models::CallStatus status = models::CallStatus::hangup;
    std::int64_t duration_ms = 0;
    std::optional<std::string> error;
    std::optional<models::CallEndReason> end_reason;
};
constexpr auto json_record(const CallEndedEvent*) {
    using E = CallEndedEvent;
    return json::record<E>("CallEndedEvent", json::req("call_id", &E::call_id), json::req("source", &E::source),
                           json::req("status", &E::status), json::req("duration_ms", &E::duration_ms),
                           json::opt("error", &E::error), json::opt("end_reason", &E::end_reason));
}

struct CallLevelEvent {
    static constexpr std::string_view kName = "call:level";
    std::string call_id;
    float caller = 0;  // 0..1
    float agent = 0;   // 0..1
};
constexpr auto json_record(const CallLevelEvent*) {
    using E = CallLevelEvent;
    return json::record<E>("CallLevelEvent", json::req("call_id", &E::call_id), json::req("caller", &E::caller),
                           json::req("agent", &E::agent));
}

struct CallAudioEvent {
    static constexpr std::string_view kName = "call:audio";
    std::string call_id;
    std::uint32_t sample_rate = 16000;
    std::string pcm16_b64;  // little-endian samples, standard Base64 with padding
};
constexpr auto json_record(const CallAudioEvent*) {
    using E = CallAudioEvent;
    return json::record<E>("CallAudioEvent", json::req("call_id", &E::call_id),
                           json::req("sample_rate", &E::sample_rate), json::req("pcm16_b64", &E::pcm16_b64));
}

}  // namespace vortell::engine
