// The few Unicode operations the place lookup needs, over UTF-8 text (private to this area).
// Ill-formed UTF-8 reads as U+FFFD. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vortell::places::unicode {

// The scalar value at `pos`, advancing `pos` past it.
char32_t next(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

// Appends the full lower-case mapping of `c` (one character may become several).
void append_lower(std::string& out, char32_t c);

// The text with every character lower-cased by its full mapping.
std::string lower(std::string_view text);

// Letters and numbers of any script (the Alphabetic property or a Number category).
bool is_alnum(char32_t c);

// An upper-case letter (category Lu or Lt).
bool is_upper(char32_t c);

// The White_Space property.
bool is_space(char32_t c);

// The text with its first character upper-cased (simple mapping), the rest unchanged.
std::string upper_first(std::string_view text);

// The number of characters (scalar values).
std::size_t length(std::string_view text);

// The words of `text` separated by white space.
std::size_t count_blank_separated(std::string_view text);

}  // namespace vortell::places::unicode
