/*
 * Walks UTF-8 text one code point at a time and classifies or re-cases what it finds, using ICU's
 * character data. `next` decodes and moves the position, `append_utf8` encodes, and the functions
 * that read whole texts loop over `next`. Ill-formed input does not stop such a loop: it turns
 * into U+FFFD and the position still advances.
 */
#include "places/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace vortell::places::unicode {

// The caller must ensure `pos < text.size()`, since the first byte is read without a check.
char32_t next(std::string_view text, std::size_t& pos) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    if (p[pos] < 0x80) return p[pos++];
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c;
    U8_NEXT(p, i, static_cast<std::int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
    if (error) {
        out.append("\xEF\xBF\xBD");
        return;
    }
    out.append(buf, static_cast<std::size_t>(n));
}

void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                           : static_cast<char>(c));
        return;
    }
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
        append_utf8(out, c);
        return;
    }
    UChar src[2];
    std::int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    // The full mapping may give more than one code point: İ becomes i plus a combining dot, hence
    // the loop below. Each character is lowered without its neighbours, so Σ becomes σ even at the
    // end of a word.
    const std::int32_t dst_len = error ? 0 : u_strToLower(dst, 8, src, src_len, "", &status);
    if (error || U_FAILURE(status)) {
        append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
        return;
    }
    for (std::int32_t i = 0; i < dst_len;) {
        UChar32 lc;
        U16_NEXT(dst, i, dst_len, lc);
        append_utf8(out, static_cast<char32_t>(lc));
    }
}

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) append_lower(out, next(text, pos));
    return out;
}

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto uc = static_cast<UChar32>(c);
    // The number mask takes in more than decimal digits, so ½ and Ⅳ also count.
    return u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(uc) & U_GC_N_MASK) != 0;
}

bool is_upper(char32_t c) {
    const auto gc = u_charType(static_cast<UChar32>(c));
    return gc == U_UPPERCASE_LETTER || gc == U_TITLECASE_LETTER;
}

bool is_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string upper_first(std::string_view text) {
    if (text.empty()) return {};
    std::size_t pos = 0;
    const char32_t first = next(text, pos);
    std::string out;
    out.reserve(text.size() + 2);
    // A one-to-one mapping: ț becomes Ț, but ß, whose full capital form is two letters, stays as
    // it is.
    append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first))));
    out.append(text.substr(pos));
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next(text, pos);
    return n;
}

std::size_t count_blank_separated(std::string_view text) {
    std::size_t n = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const bool blank = is_space(next(text, pos));
        // Counts at the step from blank to non-blank, so outer and doubled blanks add nothing.
        // "Cluj-Napoca" is one word here but two for `tokens`.
        if (!blank && !in_word) ++n;
        in_word = !blank;
    }
    return n;
}

}  // namespace vortell::places::unicode
