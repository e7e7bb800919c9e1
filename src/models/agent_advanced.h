// An agent's call behaviour: speech detection, limits, hang-up, transfer, opening, time-of-day
// greeting, caller memory, inactivity, temperature, voice speed, with the conversation and
// recognition tuning nested.
//
// Every key has a default, so an old or partial object always reads. The agent store keeps the
// record in the JSON column `advanced`, written through an in-memory value (keys sorted by name,
// floats widened) and sharing the object with "fallbacks" and "after_call", which this reader
// skips. Range checks and clamping belong to the store and the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/agent_tuning.h"

namespace vortell::models {

// How the agent opens a call.
enum class OpeningMode : std::uint8_t {
    generated,     // the model produces the opening line
    fixed,         // the first message is spoken as written
    caller_first,  // the agent waits for the caller
};
VORTELL_JSON_ENUM(OpeningMode, "generated", "fixed", "caller_first")

enum class MemoryScope : std::uint8_t {
    agent,  // only this agent's calls
    all,    // calls with every agent
};
VORTELL_JSON_ENUM(MemoryScope, "agent", "all")

// Whether the agent is given a summary of a returning caller's recent calls.
struct CallerMemory {
    bool enabled = true;
    std::uint32_t window_hours = 24;
    MemoryScope scope = MemoryScope::agent;
    std::uint32_t max_calls = 5;

    bool operator==(const CallerMemory&) const = default;
};
constexpr auto json_record(const CallerMemory*) {
    return json::record<CallerMemory>(
        "CallerMemory", json::def("enabled", &CallerMemory::enabled),
        json::def("window_hours", &CallerMemory::window_hours),
        json::def("scope", &CallerMemory::scope), json::def("max_calls", &CallerMemory::max_calls));
}

struct AgentAdvanced {
    float vad_sensitivity = 0.6f;  // 0..1, used only when vad_custom is on
    bool vad_custom = false;
    std::uint32_t max_duration_s = 3600;
    std::uint32_t silence_timeout_s = 300;
    std::string goodbye_message;  // said on hang-up when closing_phrases has no phrase
    bool interruptible = true;
    bool caller_speaks_first = false;
    bool agent_can_hangup = true;
    bool transfer_enabled = false;
    std::optional<std::string> transfer_number;
    bool voicemail_detection = false;
    bool dtmf_enabled = false;
    bool response_delay = false;  // 1300 ms instead of 700 ms of silence ends an utterance
    bool inactivity_prompt = true;
    bool noise_reduction = false;
    SttTuning stt_tuning;
    std::optional<std::string> ambient_sound;
    std::optional<OpeningMode> opening;  // absent: the opening rule decides
    std::string greeting_morning_until = "10:00";  // "HH:MM"
    std::string greeting_day_until = "18:00";      // "HH:MM"
    CallerMemory caller_memory;
    bool place_lookup = false;
    std::uint32_t inactivity_after_s = 10;
    float llm_temperature = 0.0f;
    ConversationTuning conversation;
    std::string hangup_when;
    std::vector<std::string> closing_phrases;
    float tts_speed = 1.0f;  // factor; the engine keeps it within 0.8..1.6

    bool operator==(const AgentAdvanced&) const = default;
};
// No key is required; null only for transfer_number, ambient_sound and opening.
constexpr auto json_record(const AgentAdvanced*) {
    using A = AgentAdvanced;
    return json::record<A>(
        "AgentAdvanced", json::def("vad_sensitivity", &A::vad_sensitivity),
        json::def("vad_custom", &A::vad_custom), json::def("max_duration_s", &A::max_duration_s),
        json::def("silence_timeout_s", &A::silence_timeout_s),
        json::def("goodbye_message", &A::goodbye_message),
        json::def("interruptible", &A::interruptible),
        json::def("caller_speaks_first", &A::caller_speaks_first),
        json::def("agent_can_hangup", &A::agent_can_hangup),
        json::def("transfer_enabled", &A::transfer_enabled),
        json::def("transfer_number", &A::transfer_number),
        json::def("voicemail_detection", &A::voicemail_detection),
        json::def("dtmf_enabled", &A::dtmf_enabled), json::def("response_delay", &A::response_delay),
        json::def("inactivity_prompt", &A::inactivity_prompt),
        json::def("noise_reduction", &A::noise_reduction), json::def("stt_tuning", &A::stt_tuning),
        json::def("ambient_sound", &A::ambient_sound), json::def("opening", &A::opening),
        json::def("greeting_morning_until", &A::greeting_morning_until),
        json::def("greeting_day_until", &A::greeting_day_until),
        json::def("caller_memory", &A::caller_memory), json::def("place_lookup", &A::place_lookup),
        json::def("inactivity_after_s", &A::inactivity_after_s),
        json::def("llm_temperature", &A::llm_temperature),
        json::def("conversation", &A::conversation), json::def("hangup_when", &A::hangup_when),
        json::def("closing_phrases", &A::closing_phrases), json::def("tts_speed", &A::tts_speed));
}

}  // namespace vortell::models
