// Character classes of UTF-8 text as the engine's text rules use them. Internal to the engine.
// Counting characters and the white-space test are core/utf8's, as everywhere in the system.
//
// Alphanumeric: Unicode Alphabetic or numeric (general categories Nd, Nl, No). White space: the
// White_Space property. Upper case: the Uppercase property. Ill-formed bytes decode as U+FFFD
// and belong to none of the classes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::engine::text {

struct Char {
    char32_t c;
    std::size_t at;   // byte offset
    std::size_t len;  // bytes
};

// The characters of `s`, in order.
std::vector<Char> chars(std::string_view s);
// The character that starts at byte `at`.
Char char_at(std::string_view s, std::size_t at);

bool is_alnum(char32_t c);
bool is_alpha(char32_t c);
bool is_white(char32_t c);
bool is_upper(char32_t c);
bool is_ascii_alnum(char32_t c);

// The first `n` characters (counted as core/utf8 counts them), as a string of its own.
std::string first_chars(std::string_view s, std::size_t n);
// Without the white space at both ends / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// Split at white space, empty pieces dropped.
std::vector<std::string_view> split_white(std::string_view s);
void append_utf8(std::string& out, char32_t c);

}  // namespace vortell::engine::text
