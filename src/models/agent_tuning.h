// How an agent behaves in the conversation (greeting barge-in, fillers, typing sound, patience
// while digits are dictated, preambles of the built-in tools) and how the caller's speech is
// recognised (expected vocabulary, noise suppression).
//
// The readers accept any value of each field's type; the agent store clamps thresholds and
// cleans phrase lists when it saves an agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/agent_fillers.h"
#include "models/tool_preamble.h"

namespace vortell::models {

// Whether the caller may interrupt the greeting (only when the agent is interruptible at all).
enum class GreetingBarge : std::uint8_t {
    always,       // at any moment
    after_start,  // not during the first 2 s of the greeting's audio
    never,        // the greeting is always said in full
};
VORTELL_JSON_ENUM(GreetingBarge, "always", "after_start", "never")

// How long the agent waits through pauses while the caller dictates digits.
enum class DictationPatience : std::uint8_t {
    off,     // the usual end-of-utterance silence
    normal,  // at least 1600 ms of silence
    high,    // at least 2300 ms of silence
};
VORTELL_JSON_ENUM(DictationPatience, "off", "normal", "high")

struct ConversationTuning {
    GreetingBarge greeting_barge = GreetingBarge::always;
    bool fillers_for_tools = true;
    bool fillers_for_replies = true;
    std::uint32_t filler_after_ms = 2000;  // threshold of the reply filler [ms]
    // Default: the Romanian built-in lists; the engine says them in the call's language while
    // they stay unchanged (`localize_fillers`). An empty list is kept empty.
    std::vector<std::string> filler_phrases = builtin_filler_list(false, 0);
    std::vector<std::string> tool_filler_phrases = builtin_filler_list(true, 0);
    bool typing_sound = true;
    DictationPatience dictation_patience = DictationPatience::normal;
    ToolPreamble search_preamble;  // before the document search tool
    // The locality lookup runs silently unless the owner says otherwise: its default differs
    // from ToolPreamble's own.
    ToolPreamble places_preamble{PreambleMode::silent, {}};

    bool operator==(const ConversationTuning&) const = default;
};
// No key is required; an absent key keeps its default, null is accepted for none.
constexpr auto json_record(const ConversationTuning*) {
    using C = ConversationTuning;
    return json::record<C>(
        "ConversationTuning", json::def("greeting_barge", &C::greeting_barge),
        json::def("fillers_for_tools", &C::fillers_for_tools),
        json::def("fillers_for_replies", &C::fillers_for_replies),
        json::def("filler_after_ms", &C::filler_after_ms),
        json::def("filler_phrases", &C::filler_phrases),
        json::def("tool_filler_phrases", &C::tool_filler_phrases),
        json::def("typing_sound", &C::typing_sound),
        json::def("dictation_patience", &C::dictation_patience),
        json::def("search_preamble", &C::search_preamble),
        json::def("places_preamble", &C::places_preamble));
}

// A word or phrase the recogniser should expect.
struct SttTerm {
    std::string text;  // kept as read; the engine trims it and skips blank terms
    std::optional<float> boost;  // absent: the normal weight (1.0)

    bool operator==(const SttTerm&) const = default;
};
// Array form: [text] or [text, boost]; a bare string is not a term.
constexpr auto json_record(const SttTerm*) {
    return json::record<SttTerm>("SttTerm", json::req("text", &SttTerm::text),
                                 json::def("boost", &SttTerm::boost));
}

struct SttTuning {
    std::vector<SttTerm> vocabulary;
    bool denoise = false;  // local noise suppression before transcription

    bool operator==(const SttTuning&) const = default;
};
constexpr auto json_record(const SttTuning*) {
    return json::record<SttTuning>("SttTuning", json::def("vocabulary", &SttTuning::vocabulary),
                                   json::def("denoise", &SttTuning::denoise));
}

}  // namespace vortell::models
