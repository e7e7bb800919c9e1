// The check of a tool call's arguments against the JSON schema the tool published, before an
// after-call run calls the tool.
//
// Only the keywords that matter for tool arguments are read: "anyOf", "type", "enum",
// "required", "properties" and "items"; every other keyword, and a keyword of the wrong JSON type,
// is ignored, so a malformed schema never fails a call by itself. Values nested deeper than 12
// levels pass unchecked, which keeps the check bounded on hostile arguments. The message names
// the offending member by its path (address.city, tags[1]) in the quotes of each UI language, so
// the model can correct itself in its next round; it is a phrase, which the run's journal keeps in
// every UI language. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/phrase.h"

namespace vortell::after_call {

inline constexpr std::size_t kMaxArgsDepth = 12;

// The parsed arguments (always an object; blank text is the empty object), or the message for
// the model.
std::variant<json::Value, i18n::Phrase> validate_args(const json::Value& schema, std::string_view arguments);

// The recursive check: none when `value` passes, else the message. `path` is "" at the top.
std::optional<i18n::Phrase> check_args(const json::Value& schema, const json::Value& value, const std::string& path,
                                       std::size_t depth);

}  // namespace vortell::after_call
