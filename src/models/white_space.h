// Unicode white space inside UTF-8 texts, as the record checks see it (trimming is util::trim).
//
// White space is the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Bytes that are not valid
// UTF-8 are never white space and are kept as they are.
#pragma once

#include <string_view>

namespace vortell::models {

bool is_white_space(char32_t c);

// Whether any character of the text is white space.
bool contains_white_space(std::string_view text);

}  // namespace vortell::models
