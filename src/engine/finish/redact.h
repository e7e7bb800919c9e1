// Masking of sensitive data in what a call stores and shows (e-mail addresses and numbers of 13
// digits or more: personal identification numbers, cards, accounts; telephone numbers stay
// readable), and the short note of the conversation's last lines used in closing reasons.
//
// A masked text that a store keeps is a phrase (core/phrase.h) whose sentence in each UI language
// holds that language's masks, so it reads "[hidden number]" in English and "[número oculto]" in
// Spanish whenever it is read. The masks are put in by the masking itself, never read out of the
// words: whatever someone says or writes stays their words in every language, so no text can pass
// for a mask in a language it was not masked in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/phrase.h"

namespace vortell::engine {

// Every e-mail address replaced by "[email ascuns]" and every run of 13 digits or more (single
// blanks or hyphens between the digits allowed) by "[număr ascuns]", in `lang`.
std::string redact_in(std::string_view text, i18n::UiLanguage lang);
// The same in the current UI language: for what is shown once and not kept (a live partial line).
std::string redact(std::string_view text);
// The text masked in each UI language, with that language's masks; a text with nothing to mask
// stays one text, the same in every language (its stored form is the text itself).
i18n::Phrase redacted(const i18n::Phrase& text);
i18n::Phrase redacted(std::string_view text);

// "după replica „…” (clientul spusese: „…”)" and its shorter forms, each line trimmed and cut
// to 160 characters; nothing when the agent keeps no personal data or neither line exists.
// The lines are the phrases the turns were kept as: their words as spoken, their masks (if any)
// in the language the note is read in.
std::optional<i18n::Phrase> last_lines(bool no_personal_data, const std::optional<i18n::Phrase>& agent_line,
                                       const std::optional<i18n::Phrase>& caller_line);

}  // namespace vortell::engine
