// The record of one call and the lines of its transcript.
//
// `Call` and `CallTurn` are only ever written as JSON (command results, UI events, the list of
// active calls); nothing reads them back. `TurnMeta` is also the JSON text the call store keeps
// in each turn's `meta` column and reads back when it loads turns; the store searches that text
// by its `tool_name` key, so its key names are a stored format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/agent.h"
#include "models/call_enums.h"
#include "models/call_measurements.h"

namespace vortell::models {

// A call as the rest of the system sees it. Times are [ms since the epoch], durations [ms],
// money US dollars. Optional fields are absent when the store holds nothing for them.
struct Call {
    std::string id;                       // 8-character short id
    std::optional<std::string> agent_id;  // absent once the agent is deleted
    std::string agent_name;               // kept when the agent is deleted; may be empty
    CallSource source = CallSource::sip;
    CallDirection direction = CallDirection::inbound;
    std::optional<std::string> from_number;
    std::optional<std::string> to_number;
    CallStatus status = CallStatus::live;
    std::optional<EngineMode> mode;
    std::optional<EngineSnapshot> engine;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;  // absent while live
    std::optional<std::int64_t>
        duration_ms;                 // ended_at - started_at, at least 0; absent while live
    std::optional<double> cost_usd;  // written as null when absent or not finite
    std::optional<std::string> recording_path;
    std::optional<std::string> summary;
    std::vector<ExtractedField> extracted;
    std::optional<std::string> error;
    std::optional<CallLatency> latency;
    std::optional<WebhookDelivery> webhook_status;
    std::optional<std::string> trunk;         // SIP connection name of "sip" calls
    std::optional<CallEndReason> end_reason;  // absent for calls stored before end reasons
    std::optional<std::string> forwarded_from;
    bool after_call_failed = false;  // worked out by the store when it reads the call
    std::optional<CallClock> clock;
    std::optional<CallOutcome> outcome;
    std::optional<std::string> outcome_reason;

    bool operator==(const Call&) const = default;
};
constexpr auto json_record(const Call*) {
    using json::opt;
    using json::req;
    return json::record<Call>(
        "Call", req("id", &Call::id), opt("agent_id", &Call::agent_id),
        req("agent_name", &Call::agent_name), req("source", &Call::source),
        req("direction", &Call::direction), opt("from_number", &Call::from_number),
        opt("to_number", &Call::to_number), req("status", &Call::status), opt("mode", &Call::mode),
        opt("engine", &Call::engine), req("started_at", &Call::started_at),
        opt("ended_at", &Call::ended_at), opt("duration_ms", &Call::duration_ms),
        opt("cost_usd", &Call::cost_usd), opt("recording_path", &Call::recording_path),
        opt("summary", &Call::summary), req("extracted", &Call::extracted),
        opt("error", &Call::error), opt("latency", &Call::latency),
        opt("webhook_status", &Call::webhook_status), opt("trunk", &Call::trunk),
        opt("end_reason", &Call::end_reason), opt("forwarded_from", &Call::forwarded_from),
        req("after_call_failed", &Call::after_call_failed), opt("clock", &Call::clock),
        opt("outcome", &Call::outcome), opt("outcome_reason", &Call::outcome_reason));
}

// Who a transcript line belongs to.
enum class TurnRole { agent, caller, tool };
VORTELL_JSON_ENUM(TurnRole, "agent", "caller", "tool")

// The details of a turn; which fields a turn carries depends on its role. The default (every
// optional absent, `interrupted` false) is what a turn with no details carries.
struct TurnMeta {
    std::optional<std::string> tool_name;    // tool turns
    std::optional<std::string> tool_args;    // tool turns: the arguments, as text
    std::optional<std::string> tool_result;  // tool turns
    std::optional<bool> tool_ok;             // tool turns; absent until the tool finished
    bool interrupted = false;                // agent turns: the caller barged in on this line
    std::optional<std::uint32_t> stt_ms;     // [ms] caller turns
    std::optional<std::uint32_t> llm_ms;     // [ms] agent turns
    std::optional<std::uint32_t> tts_ms;     // [ms] agent turns

    bool operator==(const TurnMeta&) const = default;
};
// Every key may be absent (an empty object or array is the default); optionals take null as
// absent, `interrupted` refuses null.
constexpr auto json_record(const TurnMeta*) {
    using json::def;
    return json::record<TurnMeta>(
        "TurnMeta", def("tool_name", &TurnMeta::tool_name), def("tool_args", &TurnMeta::tool_args),
        def("tool_result", &TurnMeta::tool_result), def("tool_ok", &TurnMeta::tool_ok),
        def("interrupted", &TurnMeta::interrupted), def("stt_ms", &TurnMeta::stt_ms),
        def("llm_ms", &TurnMeta::llm_ms), def("tts_ms", &TurnMeta::tts_ms));
}

// One transcript line. A transcript is shown ordered by `at_ms`, then `idx`.
struct CallTurn {
    std::string call_id;
    std::uint32_t idx = 0;  // 0, 1, 2, ... in the order the store stored the call's turns
    TurnRole role = TurnRole::caller;
    std::string text;        // for a tool turn, a short line about the tool call
    std::int64_t at_ms = 0;  // [ms] from the start of the call; the position in the recording
    TurnMeta meta;

    bool operator==(const CallTurn&) const = default;
};
constexpr auto json_record(const CallTurn*) {
    using json::req;
    return json::record<CallTurn>("CallTurn", req("call_id", &CallTurn::call_id),
                                  req("idx", &CallTurn::idx), req("role", &CallTurn::role),
                                  req("text", &CallTurn::text), req("at_ms", &CallTurn::at_ms),
                                  req("meta", &CallTurn::meta));
}

}  // namespace vortell::models
