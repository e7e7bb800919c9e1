// UTF-8 text as the whole system counts and reads it: in Unicode scalar values ("characters"),
// with every ill-formed byte read as one U+FFFD (kept, counted as one character, never white
// space). Limits such as "at most 80 characters", masks and trimming all go through here.
//
// White space is the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
//
// Every function is pure and safe from any thread; none allocates but `append`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vortell::utf8 {

// One decoded character and its length [bytes, 1..4].
struct Scalar {
    char32_t value;
    std::size_t size;
};

// The character that starts at byte `at` (< text.size()); an ill-formed or truncated sequence
// gives U+FFFD over one byte. Well-formed is what the Unicode standard says: no overlong form,
// no UTF-16 surrogate (ED A0 80 is not U+D800 but three ill-formed bytes), nothing past U+10FFFF.
Scalar decode(std::string_view text, std::size_t at);

// Whether every byte of the text belongs to a well-formed character (as `decode` reads them).
bool well_formed(std::string_view text);

// Appends character `c` in UTF-8; a surrogate or a value past U+10FFFF, which no well-formed text
// holds, is appended as U+FFFD.
void append(std::string& out, char32_t c);

// The number of characters.
std::size_t scalar_count(std::string_view text);

// The longest prefix of at most `n` characters, and the longest suffix of at most `n`
// characters (the suffix is for well-formed text: it steps back over continuation bytes).
std::string_view first_scalars(std::string_view text, std::size_t n);
std::string_view last_scalars(std::string_view text, std::size_t n);

bool is_white_space(char32_t c);
// Whether any character of the text is white space.
bool contains_white_space(std::string_view text);

}  // namespace vortell::utf8
