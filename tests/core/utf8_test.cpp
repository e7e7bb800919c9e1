#include "core/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vortell::utf8 {
namespace {

TEST(Utf8, CountsAndCutsCharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string first2;
        std::string last2;
    };
    const std::vector<Case> cases = {
        {"", 0, "", ""},
        {"a", 1, "a", "a"},
        {"abc", 3, "ab", "bc"},
        {"ăâîș", 4, "ăâ", "îș"},          // two bytes each
        {"€uro", 4, "€u", "ro"},          // three bytes
        {"🔑x🔑", 3, "🔑x", "x🔑"},        // four bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scalar_count(c.text), c.count) << c.text;
        EXPECT_EQ(first_scalars(c.text, 2), c.first2) << c.text;
        EXPECT_EQ(last_scalars(c.text, 2), c.last2) << c.text;
    }
    EXPECT_EQ(first_scalars("abc", 10), "abc");
    EXPECT_EQ(last_scalars("abc", 0), "");
}

TEST(Utf8, IllFormedBytesAreOneReplacementCharacterEach) {
    struct Case {
        std::string text;
        std::size_t at;
        char32_t value;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"\xC3\xA9", 0, U'é', 2},
        {"\xF0\x9F\x94\x91", 0, U'🔑', 4},
        {"\x80", 0, 0xFFFD, 1},            // a lone continuation byte
        {"\xC3", 0, 0xFFFD, 1},            // cut short by the end
        {"\xE2\x82x", 0, 0xFFFD, 1},       // cut short by an ASCII byte
        {"\xFF", 0, 0xFFFD, 1},            // never a lead byte
        {"a\xE2\x82\xAC", 1, U'€', 3},
        // What the standard refuses though the bits would fit: a UTF-16 surrogate in UTF-8 form,
        // overlong forms of "/" and of U+0000, and past U+10FFFF.
        {"\xED\xA0\x80", 0, 0xFFFD, 1},
        {"\xED\xBF\xBF", 0, 0xFFFD, 1},
        {"\xC0\xAF", 0, 0xFFFD, 1},
        {"\xC1\xBF", 0, 0xFFFD, 1},
        {"\xE0\x80\xAF", 0, 0xFFFD, 1},
        {"\xF0\x80\x80\xAF", 0, 0xFFFD, 1},
        {"\xF4\x90\x80\x80", 0, 0xFFFD, 1},
        {"\xF5\x80\x80\x80", 0, 0xFFFD, 1},
        // Their neighbours are characters.
        {"\xED\x9F\xBF", 0, 0xD7FF, 3},
        {"\xEE\x80\x80", 0, 0xE000, 3},
        {"\xE0\xA0\x80", 0, 0x800, 3},
        {"\xF0\x90\x80\x80", 0, 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
    };
    for (const auto& c : cases) {
        const Scalar s = decode(c.text, c.at);
        EXPECT_EQ(s.value, c.value) << c.text;
        EXPECT_EQ(s.size, c.size) << c.text;
    }
    EXPECT_EQ(scalar_count("a\x80\x80" "b"), 4u);
    EXPECT_EQ(scalar_count("\xED\xA0\x80"), 3u);
    EXPECT_TRUE(well_formed("ăâ€🔑\xEF\xBF\xBD"));  // a real U+FFFD is a character
    for (const char* bad : {"\xFF" "A", "x\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        EXPECT_FALSE(well_formed(bad)) << bad;
    }
    EXPECT_TRUE(contains_white_space("\xC3 "));  // a cut sequence does not swallow the space after it
    EXPECT_FALSE(contains_white_space("\xC2"));  // half a no-break space
}

// Every character written reads back as itself at each length's edges; what no well-formed text
// holds is written as U+FFFD.
TEST(Utf8, AppendWritesWhatDecodeReads) {
    for (const char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string out;
        append(out, c);
        EXPECT_TRUE(well_formed(out)) << static_cast<std::uint32_t>(c);
        EXPECT_EQ(decode(out, 0).value, c);
        EXPECT_EQ(decode(out, 0).size, out.size());
    }
    for (const char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
        std::string out;
        append(out, c);
        EXPECT_EQ(out, "\xEF\xBF\xBD") << static_cast<std::uint32_t>(c);
    }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                       U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
    }
    // Zero-width and format characters look blank but are not White_Space.
    for (char32_t c : {U'a', U'\u200B', U'\u2060', U'\uFEFF', U'\u180E', U'\u00AD', char32_t{0xFFFD}}) {
        EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
    }
    EXPECT_TRUE(contains_white_space("nume\u00A0propriu"));
    EXPECT_FALSE(contains_white_space("nume\u200Bpropriu"));
}

}  // namespace
}  // namespace vortell::utf8
