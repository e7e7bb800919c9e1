// The text passes every document kind shares: charset decoding by the WHATWG rules (labels,
// byte-order marks, the windows-1250 fallback), reflowing, Markdown stripping and the Romanian
// comma-below normalisation.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "knowledge/extract.h"
#include "knowledge/kinds_impl.h"

namespace vortell::knowledge {
namespace {

// Each row is bytes, an optional charset label and the expected UTF-8. Order matters in the rows
// with marks: one leading UTF-8 mark is removed first, and only then do the remaining bytes get
// checked for a mark that overrides the label. So EF BB BF BA labelled iso-8859-2 still decodes by
// its label, while a doubled UTF-8 mark makes the rest UTF-8.
TEST(DecodeText, FollowsLabelsByteOrderMarksAndTheWindows1250Fallback) {
    struct Case {
        const char* what;
        // Rows with zero bytes pass an explicit length, since a std::string built from a plain
        // literal stops at the first NUL. Some literals are split because a hex escape swallows
        // following hex digits. In the UTF-16LE row, the pair 19 02 is U+0219, expected as C8 99.
        std::string bytes;
        std::optional<std::string> label;
        std::string text;
    } cases[] = {
        {"UTF-8 as it is", "Bra\xC8\x99ov", std::nullopt, "Bra\xC8\x99ov"},
        {"a UTF-8 byte-order mark is dropped", "\xEF\xBB\xBFNume", std::nullopt, "Nume"},
        {"UTF-16LE with its mark and no label", std::string("\xFF\xFE" "a\0\x19\x02", 6), std::nullopt,
         "a\xC8\x99"},
        {"UTF-16BE with its mark", std::string("\xFE\xFF\0a", 4), std::nullopt, "a"},
        {"windows-1250 without a label (0xBA is s-cedilla)", "Pe\xBAte", std::nullopt, "Pe\xC5\x9Fte"},
        {"a UTF-8 label on bytes that are not UTF-8", "Pe\xBAte", "utf-8", "Pe\xC5\x9Fte"},
        {"a label naming no encoding", "Pe\xBAte", "klingon", "Pe\xC5\x9Fte"},
        {"ISO-8859-2 honoured, label trimmed and in any case", "\xBA", " ISO-8859-2 ", "\xC5\x9F"},
        {"a UTF-16 mark wins over the label", std::string("\xFF\xFE" "b\0", 4), "iso-8859-2", "b"},
        {"a UTF-8 mark does not (it was removed first)", "\xEF\xBB\xBF\xBA", "iso-8859-2", "\xC5\x9F"},
        {"a second UTF-8 mark does", "\xEF\xBB\xBF\xEF\xBB\xBF\xC8\x99", "iso-8859-2", "\xC8\x99"},
        {"latin1 is windows-1252", "\x80", "latin1", "\xE2\x82\xAC"},
        {"ISO-8859-16 has comma-below letters", "\xAA\xBA\xDE\xFE", "iso-8859-16",
         "\xC8\x98\xC8\x99\xC8\x9A\xC8\x9B"},
        {"windows-1251", "\xCF\xF0\xE8", "cp1251", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"GBK is read as gb18030", "\xC4\xE3\xBA\xC3", "gbk", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"x-user-defined", "a\x80", "x-user-defined", "a\xEF\x9E\x80"},
        {"the replacement encoding", "anything", "iso-2022-kr", "\xEF\xBF\xBD"},
        {"malformed input becomes U+FFFD", "\x81\x30", "shift_jis", "\xEF\xBF\xBD" "0"},
        {"a truncated UTF-16 unit too", std::string("a\0b", 3), "utf-16le", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // The view borrows from the label held in the row, which outlives the call. An empty
        // optional means that no label was given, which differs from a label that names no
        // encoding.
        std::optional<std::string_view> label;
        if (c.label) label = *c.label;
        EXPECT_EQ(decode_text(c.bytes, label), c.text) << c.what;
    }
}

TEST(DecodeText, TellsWellFormedUtf8Apart) {
    EXPECT_TRUE(detail::valid_utf8("a\xC8\x99\xF0\x9F\x98\x80"));
    // In order: an overlong slash, the surrogate U+D800, U+110000 just past the last code point, a
    // three-byte sequence cut after two bytes, and a lone continuation byte.
    for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xBA"})
        EXPECT_FALSE(detail::valid_utf8(bad)) << bad;
}

// A hyphen at a line end is dropped, and the halves joined, only when the next line goes on in
// lower case. Before a capital, as in "Ana-" and "Maria", the hyphen stays and the line break
// becomes a space. Several blank lines shrink to one paragraph break, and input of white space
// alone gives an empty string.
TEST(Reflow, JoinsLinesIntoParagraphsAndMendsBrokenWords) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\n\n\n\nb", "a\n\nb"},
        {"  one   two \n three", "one two three"},
        {"Bucu-\nrești", "București"},
        {"Ana-\nMaria", "Ana- Maria"},
        {"e-\nMail", "e- Mail"},
        {"tab\tand\r\ncarriage", "tab and carriage"},
        {"a\u00A0b\u2003c", "a b c"},  // Unicode white space splits words too
        {"", ""},
        {"\n \n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reflow(c.in), c.out) << c.in;
}

// Every output line ends in a newline, even if the input had none, but empty input stays empty.
// Code fence lines turn into empty lines. Only one quote level is removed, and underscores and
// list numbers stay.
TEST(StripMarkdown, RemovesMarkupLineByLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"## Title", "Title\n"},
        {"> - item", "item\n"},
        {"> > nested", "> nested\n"},
        {"See [the site](page.html)!", "See the site!\n"},
        {"![logo](a.png)", "logo\n"},
        {"Wow![note]", "Wow[note]\n"},
        {"**bold** and _it_", "bold and _it_\n"},
        {"| a | b |", "  a   b  \n"},
        {"|---|:---:|", "\n"},
        {"```js\nlet a = 1;\n```", "\nlet a = 1;\n\n"},
        {"1. first", "1. first\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_markdown(c.in), c.out) << c.in;
    // Each pipe becomes a space, which leaves wide gaps in table rows. Reflowing afterwards closes
    // them.
    EXPECT_EQ(reflow(strip_markdown("| a | b |")), "a b");
}

TEST(RoNormalize, MapsCedillasToCommasAndNoBreakSpaces) {
    EXPECT_EQ(ro_normalize("\xC5\x9E\xC5\x9F\xC5\xA2\xC5\xA3\xC2\xA0" "ĂÂÎ"), "\xC8\x98\xC8\x99\xC8\x9A\xC8\x9B ĂÂÎ");
    // Text already written with comma-below letters comes back unchanged.
    EXPECT_EQ(ro_normalize("Știință"), "Știință");
}

}  // namespace
}  // namespace vortell::knowledge
