#include "core/path_text.h"

#include "core/utf8.h"

namespace vortell::path_text {

namespace {

// The block that stands for single bytes: U+10FE80 + (byte − 0x80) for bytes 0x80-0xFF.
constexpr char32_t kFirst = 0x10FE80;
constexpr char32_t kLast = kFirst + 0x7F;

bool stands_for_a_byte(char32_t c) { return c >= kFirst && c <= kLast; }

void append_byte(std::string& out, unsigned char b) { utf8::append(out, kFirst + (b - 0x80)); }

}  // namespace

std::string text(std::string_view path_bytes) {
    std::string out;
    out.reserve(path_bytes.size());
    for (std::size_t at = 0; at < path_bytes.size();) {
        const auto c = utf8::decode(path_bytes, at);
        // An ill-formed byte reads as U+FFFD over one byte; a real U+FFFD takes three.
        const bool ill_formed = c.value == 0xFFFD && c.size == 1;
        if (ill_formed || stands_for_a_byte(c.value)) {
            for (std::size_t i = 0; i < c.size; ++i) append_byte(out, static_cast<unsigned char>(path_bytes[at + i]));
        } else {
            out.append(path_bytes.substr(at, c.size));
        }
        at += c.size;
    }
    return out;
}

std::string bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = utf8::decode(text, at);
        if (stands_for_a_byte(c.value)) {
            out.push_back(static_cast<char>(0x80 + (c.value - kFirst)));
        } else {
            out.append(text.substr(at, c.size));
        }
        at += c.size;
    }
    return out;
}

}  // namespace vortell::path_text
