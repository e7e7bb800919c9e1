// Built-in greetings and filler phrases, and the functions the call engine asks when a call
// starts: whether a first message is still a built-in greeting, and which fillers to speak in
// the call's language.
//
// Core language index: 0 Romanian, 1 English, 2 Italian, 3 Spanish; any other value means
// Romanian. Every phrase ends with the single character U+2026, never three full stops.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::models {

// The built-in greeting of a core language index.
std::string_view builtin_greeting(std::uint8_t lang);

// The built-in filler list of a kind (false: reply fillers, said when a reply is slow to start;
// true: tool fillers, said while a slow tool runs) in a core language (English has two phrases,
// the others three).
std::span<const std::string_view> builtin_fillers(bool tool_kind, std::uint8_t lang);
std::vector<std::string> builtin_filler_list(bool tool_kind, std::uint8_t lang);

// True when `text`, with leading and trailing Unicode white space removed, equals one of the
// four built-in greetings byte for byte. A blank text is not a greeting.
bool is_default_first_message(std::string_view text);

// When `phrases` equals, phrase by phrase and byte for byte, one of the four built-in lists of
// the given kind, the built-in list of that kind in `target`; otherwise a copy of `phrases`.
// Lists of the other kind are never matched.
std::vector<std::string> localize_fillers(std::span<const std::string> phrases, bool tool_kind,
                                          std::uint8_t target);

}  // namespace vortell::models
