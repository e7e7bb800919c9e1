// Masking of sensitive data in what a call stores and shows (e-mail addresses and numbers of 13
// digits or more: personal identification numbers, cards, accounts; telephone numbers stay
// readable), and the short note of the conversation's last lines used in closing reasons.
// Texts follow the UI language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/phrase.h"

namespace vortell::engine {

// Every e-mail address replaced by "[email ascuns]" and every run of 13 digits or more (single
// blanks or hyphens between the digits allowed) by "[număr ascuns]", in the UI language.
std::string redact(std::string_view text);

// "după replica „…” (clientul spusese: „…”)" and its shorter forms, each line trimmed and cut
// to 160 characters; nothing when the agent keeps no personal data or neither line exists.
// The lines themselves stay as they were spoken in every UI language.
std::optional<i18n::Phrase> last_lines(bool no_personal_data, const std::optional<std::string>& agent_line,
                                       const std::optional<std::string>& caller_line);

}  // namespace vortell::engine
