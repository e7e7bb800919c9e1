#include "models/white_space.h"

#include <cstdint>

namespace vortell::models {
namespace {

// One decoded character and its length in bytes; an invalid sequence decodes as U+FFFD over one
// byte so that it is kept and never mistaken for white space.
struct Decoded {
    char32_t c;
    std::size_t len;
};

Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    if (i + len > s.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

}  // namespace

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
        const auto d = decode_at(text, i);
        if (is_white_space(d.c)) return true;
        i += d.len;
    }
    return false;
}

}  // namespace vortell::models
