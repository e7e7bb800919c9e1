/*
 * Decodes UTF-8 through ICU, one character at a time, and classifies, trims and splits text on the
 * result. Trims and splits cut at offsets `char_at` reports, never inside a character. The views
 * handed back point into the caller's bytes and must not outlive them.
 */
#include "engine/common/text_chars.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/utf8.h"

namespace vortell::engine::text {

Char char_at(std::string_view s, std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto i = static_cast<std::int32_t>(at);
    const auto n = static_cast<std::int32_t>(s.size());
    UChar32 c;
    // Reads the byte at `i` unchecked, so `at` must be below `s.size()`. It moves `i` on by at
    // least one, which ends the loop in `chars`; ill-formed bytes give a negative `c`.
    U8_NEXT(p, i, n, c);
    return {c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), at, static_cast<std::size_t>(i) - at};
}

std::vector<Char> chars(std::string_view s) {
    std::vector<Char> out;
    out.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
        out.push_back(char_at(s, at));
        at += out.back().len;
    }
    return out;
}

bool is_alpha(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (is_alpha(c)) return true;
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white(char32_t c) { return utf8::is_white_space(c); }
bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_ascii_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string first_chars(std::string_view s, std::size_t n) { return std::string(utf8::first_scalars(s, n)); }

std::string_view trim_end(std::string_view s) {
    const auto cs = chars(s);
    std::size_t end = s.size();
    // Each white character pulls the cut back to its first byte: "a" and two spaces goes 3, 2, 1.
    for (auto it = cs.rbegin(); it != cs.rend() && is_white(it->c); ++it) end = it->at;
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    s = trim_end(s);
    std::size_t start = 0;
    while (start < s.size()) {
        const Char c = char_at(s, start);
        if (!is_white(c.c)) break;
        start += c.len;
    }
    return s.substr(start);
}

std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    // `npos` means no piece is open. In " ab c" one opens at 1 and closes at 3, the next opens at
    // 4.
    std::size_t start = std::string_view::npos;
    for (const Char& c : chars(s)) {
        if (is_white(c.c)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, c.at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = c.at;
        }
    }
    // Text that does not end in white space leaves its last piece open.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    std::int32_t i = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), i, 4, static_cast<UChar32>(c), err);
    // `err` is set for surrogates and values above U+10FFFF; `out` then stays as it was.
    if (!err) out.append(buf, static_cast<std::size_t>(i));
}

}  // namespace vortell::engine::text
