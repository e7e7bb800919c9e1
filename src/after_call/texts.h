// Small text functions of after-call views: the clip of recorded texts, the one-line excerpt,
// and the names of run states, step states and limits in the UI language.
//
// Characters are Unicode scalar values (core/utf8.h). The labels follow the UI language at the
// moment they are called (a per-thread override when set). Pure otherwise; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "after_call/statuses.h"
#include "core/phrase.h"

namespace vortell::after_call {

// The text itself when it has at most `max_chars` characters; otherwise its first `max_chars`
// characters followed by the notice "… (truncated: {total} characters in total, {max} kept)"
// in the UI language.
std::string clip(std::string_view text, std::size_t max_chars);

// `clip` as a phrase: the notice in each UI language (for a text a store keeps, core/phrase.h).
i18n::Phrase clipped(std::string_view text, std::size_t max_chars);

// One line: runs of white space become one blank (none at the ends); a longer text is cut to
// `max_chars` characters, trailing white space removed, and ends in "…".
std::string gist(std::string_view text, std::size_t max_chars);

// "în lucru" (pending and running alike), "gata", "eșuat", "întrerupt", "nerulat".
std::string status_label(RunStatus status);
// The limit's name with its value: "numărul maxim de pași (8)", ... "timpul maxim (5 minute)".
std::string limit_label(RunLimit limit);
// A step's state in words: "în curs", "reușit", "eșuat", "refuzat", "rezultat necunoscut",
// "neapelat (probă)".
std::string step_state(StepStatus status);

// A name in the quotation marks of the UI language: „…” Romanian, “…” English, «…» Italian and
// Spanish.
std::string in_quotes(std::string_view name);
// The same as a phrase, quoted in the language it is written in.
i18n::Phrase quoted(std::string_view name);

// The text without leading and trailing white space (ASCII).
std::string trim_text(std::string_view text);

}  // namespace vortell::after_call
