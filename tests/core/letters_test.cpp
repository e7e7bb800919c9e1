#include "core/letters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vortell::letters {
namespace {

// A letter is what a person sees as one: a base and its combining marks, a flag, an emoji sequence
// joined by U+200D; a line end of CR LF is one too. Cuts fall between letters, never inside one.
TEST(Letters, CountsAndCutsWhatAPersonSeesAsLetters) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t count;
        std::string first2;
    };
    const std::vector<Case> cases = {
        {"nothing", "", 0, ""},
        {"plain letters", "abc", 3, "ab"},
        {"a letter and its combining accent", "e\u0301te", 3, "e\u0301t"},
        {"Romanian letters written whole", "ș\u021Ba", 3, "ș\u021B"},
        {"a flag", "\U0001F1F7\U0001F1F4!", 2, "\U0001F1F7\U0001F1F4!"},
        {"a family of seven characters", "\U0001F468\u200D\U0001F469\u200D\U0001F467 x", 3,
         "\U0001F468\u200D\U0001F469\u200D\U0001F467 "},
        {"a skin tone", "\U0001F44B\U0001F3FDa", 2, "\U0001F44B\U0001F3FDa"},
        {"CR LF", "a\r\nb", 3, "a\r\n"},
        {"a byte-order mark is a letter of its own", "a\uFEFF", 2, "a\uFEFF"},
        {"an ill-formed byte is one", "a\xff\xfe", 3, "a\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count(c.text), c.count) << c.what;
        EXPECT_EQ(first(c.text, 2), c.first2) << c.what;
        EXPECT_EQ(first(c.text, 100), c.text) << c.what;
        EXPECT_EQ(first(c.text, 0), "") << c.what;
    }
}

// A bound in characters as well keeps whole letters: a letter that would pass it is left out.
TEST(Letters, FirstKeepsWholeLettersWithinACharacterBound) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 5 characters
    EXPECT_EQ(first("ab" + family + "c", 10, 6), "ab");
    EXPECT_EQ(first("ab" + family + "c", 10, 7), "ab" + family);
    // Stacked marks: one letter of 101 characters.
    const std::string stacked = "a" + [] {
        std::string marks;
        for (int i = 0; i < 100; ++i) marks += "\u0301";
        return marks;
    }();
    EXPECT_EQ(count(stacked), 1u);
    EXPECT_EQ(first(stacked + "b", 5, 100), "");
    EXPECT_EQ(first("x" + stacked, 5, 100), "x");
}

// A text that shows nothing: blanks, zero-width and other default-ignorable characters, the blank
// Braille cell. One visible character anywhere makes it a text.
TEST(Letters, InvisibleTextShowsNothingAtAll) {
    for (const std::string text : {"", " \t\u00A0", "\u200B", "\u200B\u200C\u200D\u2060", "\uFEFF\u200E\u200F",
                                   "\u3164\uFFA0", "\u2800", "\u00AD\u034F\uFE0F", "\U000E0041"}) {
        EXPECT_TRUE(invisible(text)) << text;
    }
    for (const std::string text : {"a", "\u200Ba", "\u0301", "\u200B.\u200B", "\xff", "\U0001F600"}) {
        EXPECT_FALSE(invisible(text)) << text;
    }
}

}  // namespace
}  // namespace vortell::letters
