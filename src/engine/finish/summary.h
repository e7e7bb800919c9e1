// The after-call request for a summary, the values the caller gave and, for calls that ended
// normally, a verdict; and the tolerant reading of the model's answer, which should be one JSON
// object but often comes wrapped in prose or a fenced block.
//
// The translation of an agent's instructions and the "call has started" note live with the
// provider layer (providers/translate.h, providers/conversation.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent.h"
#include "models/call_enums.h"
#include "models/call_measurements.h"
#include "providers/types.h"

namespace vortell::engine {

struct SummaryReply {
    std::vector<models::ExtractedField> extracted;  // in the order the model listed them
    std::optional<std::string> summary;             // trimmed; none when missing or blank
    std::optional<std::string> reason;              // partial and not achieved verdicts only
    std::optional<models::CallOutcome> verdict;     // achieved, partial or not_achieved

    bool operator==(const SummaryReply&) const = default;
};

// A system message with the instructions (Romanian, asking for the summary in the UI language)
// and a user message with the transcript. With `want_verdict` the agent's own instructions are
// quoted, fenced by a tag the instructions cannot close, as the yardstick of the verdict.
std::vector<providers::ChatMessage> summary_request(const std::vector<providers::ChatMessage>& conversation,
                                                    const models::AgentInput& agent, bool want_verdict);

// The object from the first "{" to the last "}"; none when there is no such span or it is not
// valid JSON. Romanian keys win over their English alternatives.
std::optional<SummaryReply> parse_summary_json(std::string_view text);

// The first `max_chars` characters followed by "…" when the text is longer.
std::string clip(std::string_view text, std::size_t max_chars);

}  // namespace vortell::engine
