// The agent editor's preview of an agent's texts: its instructions, first message and goodbye
// message as a caller would get them at a chosen moment from a chosen number, the line about the
// local date and time that the system prompt carries, and the problems found in the texts'
// template markup and greeting thresholds.
//
// It works on the definition given (the editor's unsaved draft), stores nothing and has no error
// of its own: problems become issues and the rendering goes on with them. Pure apart from the
// zone and the clock, which the caller passes in (`preview_texts_now` reads them); any thread.
// Issue messages are in the UI language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/timezone.h"
#include "models/agent.h"

namespace vortell::engine::prompt_vars {

struct TextIssue {
    std::string field;      // "prompt", "first_message", "goodbye_message" or "greeting"
    std::uint32_t pos = 0;  // characters before the problem in that text; 0 for "greeting"
    std::string message;
    bool operator==(const TextIssue&) const = default;
};
constexpr auto json_record(const TextIssue*) {
    return json::record<TextIssue>("TextIssue", json::req("field", &TextIssue::field),
                                   json::req("pos", &TextIssue::pos), json::req("message", &TextIssue::message));
}

struct TextsPreview {
    std::string prompt;
    std::string first_message;
    std::string goodbye_message;
    std::string time_line;
    std::vector<TextIssue> issues;  // prompt, first message, goodbye message, then the thresholds
    bool operator==(const TextsPreview&) const = default;
};
constexpr auto json_record(const TextsPreview*) {
    using P = TextsPreview;
    return json::record<P>("TextsPreview", json::req("prompt", &P::prompt),
                           json::req("first_message", &P::first_message),
                           json::req("goodbye_message", &P::goodbye_message),
                           json::req("time_line", &P::time_line), json::req("issues", &P::issues));
}

// The preview at `at_ms` (or at `now_ms` when absent or outside the years 1 to 9999) in `zone`,
// for a call from `caller_number` (as given, not normalised; absent gives the unknown word).
TextsPreview preview_texts(const models::AgentInput& agent, std::optional<std::int64_t> at_ms,
                           std::optional<std::string> caller_number, const timezone::Effective& zone,
                           std::int64_t now_ms);

// `preview_texts` in the application's effective time zone at the current time.
TextsPreview preview_texts_now(const models::AgentInput& agent, std::optional<std::int64_t> at_ms,
                               std::optional<std::string> caller_number);

}  // namespace vortell::engine::prompt_vars
