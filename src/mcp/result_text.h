// Tool result text: a server's "tools/call" result turned into one bounded text for the language
// model and a success flag.
//
// Text items are kept (trimmed), a text resource is quoted with its address, and everything a
// phone call cannot use (images, audio, binary resources, links, unknown kinds) becomes a short
// note in square brackets. Structured content stands in when there is no text at all. The
// result is at most 4000 characters plus a note saying how much was cut.
//
// The flag is false when the server marks the result as an error ("isError" true) and also when
// it says the result is not a finished one ("resultType" present and other than "complete", as
// newer protocol versions answer "input_required"): the model must never take an unfinished
// call for a done one.
//
// Texts are for the model and Romanian whatever the UI language is. Plain functions: no state,
// nothing fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vortell::mcp::schema {

inline constexpr std::size_t kMaxResultChars = 4000;

struct ResultText {
    bool ok = true;
    std::string text;
    bool operator==(const ResultText&) const = default;
};

ResultText format_result(const json::Value& result);

// The text itself up to 4000 characters; a longer one is cut there and followed by
// "… [trunchiat: 4000 din {n} caractere]".
std::string limit_result(std::string_view text);

}  // namespace vortell::mcp::schema
