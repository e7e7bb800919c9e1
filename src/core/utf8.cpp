/*
 * Reads and writes UTF-8 one character at a time. decode sets the rules, and the forward walks
 * (checking, counting, prefixes, white space) advance by the size it returns, which is at least 1,
 * so they end on any input. last_scalars alone walks backwards and looks only at byte patterns.
 */
#include "core/utf8.h"

#include <cstdint>

namespace vortell::utf8 {

namespace {
// The size of 1 makes a reader move past just the bad byte and try again at the next one. It also
// sets this value apart from a real U+FFFD, which takes three bytes.
constexpr Scalar kBad{0xFFFD, 1};
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

Scalar decode(std::string_view s, std::size_t at) {
    // There is no bounds check: the caller must pass a position inside the text.
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return {b0, 1};
    // The well-formed sequences of the Unicode standard (table 3-7): the lead byte fixes the
    // length and the range of the second byte, which keeps out overlong forms (C0, C1, E0 80..9F,
    // F0 80..8F), the UTF-16 surrogates (ED A0..BF) and values past U+10FFFF (F4 90.., F5..FF).
    std::size_t size = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        // The mask keeps the payload bits of the lead byte. For C4 83 that is 4, and the loop
        // below makes (4 << 6) | 3 = 0x103, the letter "ă".
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return kBad;
    }
    // A sequence cut off by the end of the text is refused before any byte past the end is read.
    if (at + size > s.size()) return kBad;
    for (std::size_t k = 1; k < size; ++k) {
        const auto b = static_cast<unsigned char>(s[at + k]);
        if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) return kBad;
        c = (c << 6) | (b & 0x3F);
    }
    return {c, size};
}

bool well_formed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Scalar s = decode(text, i);
        // The size has to be tested too: a U+FFFD properly written as EF BF BD decodes with size 3
        // and is well formed.
        if (s.size == 1 && s.value == 0xFFFD) return false;
        i += s.size;
    }
    return true;
}

void append(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits. U+20AC gives E2 82 AC: 0x20AC >> 12 is 2, the middle
        // six bits are 2 and the low six are 0x2C.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += decode(text, i).size) ++n;
    return n;
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // Stepping by whole characters means the cut never falls inside one. The result is a view into
    // the given text, and all of it when there are fewer than n characters.
    for (std::size_t k = 0; k < n && i < text.size(); ++k) i += decode(text, i).size;
    return text.substr(0, i);
}

std::string_view last_scalars(std::string_view text, std::size_t n) {
    std::size_t pos = text.size();
    while (pos > 0 && n > 0) {
        --pos;
        // Each byte that is not a continuation starts a character, so the walk stops exactly on
        // the lead byte of the n-th character from the end.
        if (!is_continuation(static_cast<unsigned char>(text[pos]))) --n;
    }
    return text.substr(pos);
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool contains_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Scalar s = decode(text, i);
        if (is_white_space(s.value)) return true;
        i += s.size;
    }
    return false;
}

}  // namespace vortell::utf8
