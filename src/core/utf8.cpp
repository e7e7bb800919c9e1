#include "core/utf8.h"

#include <cstdint>

namespace vortell::utf8 {

namespace {
constexpr Scalar kBad{0xFFFD, 1};
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

Scalar decode(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t size = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
        size = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        size = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        size = 4;
        c = b0 & 0x07;
    } else {
        return kBad;
    }
    if (at + size > s.size()) return kBad;
    for (std::size_t k = 1; k < size; ++k) {
        const auto b = static_cast<unsigned char>(s[at + k]);
        if (!is_continuation(b)) return kBad;
        c = (c << 6) | (b & 0x3F);
    }
    return {c, size};
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += decode(text, i).size) ++n;
    return n;
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) i += decode(text, i).size;
    return text.substr(0, i);
}

std::string_view last_scalars(std::string_view text, std::size_t n) {
    std::size_t pos = text.size();
    while (pos > 0 && n > 0) {
        --pos;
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
