// Markdown chunking: the line rules of the parser, heading paths, block packing, the splitting of
// oversized tables, lists and paragraphs, and the heading-outline fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "knowledge/markdown.h"

namespace vortell::knowledge {
namespace {

using Strings = std::vector<std::string>;

// Keeps only the text of each chunk, so a check through it says nothing about headings; tests that
// care compare whole ChunkText values or the heading field.
Strings texts(const std::vector<ChunkText>& chunks) {
    Strings out;
    for (const auto& c : chunks) out.push_back(c.text);
    return out;
}

TEST(MarkdownLines, HeadingsListItemsAndInlineText) {
    struct H {
        std::string line;
        std::optional<Heading> heading;
    } headings[] = {
        {"# Title", Heading{1, "Title"}},
        {"   ###\tPrices ##", Heading{3, "Prices"}},
        {"## C#", Heading{2, "C"}},  // a closing sequence needs no space
        {"#", Heading{1, ""}},
        {"## [Link](x.md) **bold**", Heading{2, "Link bold"}},
        {"#hashtag", std::nullopt},
        {"####### seven", std::nullopt},
        {"text # not", std::nullopt},
    };
    // A missing optional means the line is no heading, while a lone `#` is a heading of level 1
    // with an empty title. The two must stay apart, because an empty heading still closes sections
    // in chunk_markdown.
    for (const auto& h : headings) EXPECT_EQ(heading_of(h.line), h.heading) << h.line;

    for (std::string yes : {"- a", "* a", "+ a", "  12. a", "3) a"}) EXPECT_TRUE(list_item(yes)) << yes;
    // A marker needs both a space and content after it: `12.a` lacks the space, `1.` has nothing
    // behind it, and `a.` is not a number.
    for (std::string no : {"-a", "12", "12.a", "1.", "a. b", ""}) EXPECT_FALSE(list_item(no)) << no;

    EXPECT_EQ(inline_text("See [the guide](guide.md) and **this**."), "See the guide and this.");
    // Only doubled marks, backticks and links are unwrapped. `[x]` has no target in parentheses
    // and single `*` or `_` stay as written.
    EXPECT_EQ(inline_text("![img](a.png) [x] ~~old~~ `code` __u__ *one* _two_"), "img [x] old code u *one* _two_");
    // The label runs to its matching bracket, so the inner `[c]` survives instead of ending the
    // link early.
    EXPECT_EQ(inline_text("a [b [c]](d) e"), "a b [c] e");
}

TEST(ChunkMarkdown, CarriesHeadingPathsAndPacksBlocksOfOneSection) {
    const auto only = chunk_markdown_doc("# Title\n\nJust the text.\n");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0], (ChunkText{"Just the text.", "Title", std::nullopt}));

    const auto nested = chunk_markdown(
        "Intro before any heading.\n# A\n## B\nUnder B,\nstill the same paragraph.\n\n- one\n- two\n  continued\n"
        "\n| h | v |\n|---|---|\n| x | 1 |\n# C\n> quoted\n---\n***\n___\n= = =\n");
    // Heading A has no text of its own and yields no chunk; it appears only in the path of B.
    // Lines within a paragraph or list item join with a space, whole blocks with a newline.
    ASSERT_EQ(nested.size(), 3u);
    EXPECT_EQ(nested[0], (ChunkText{"Intro before any heading.", std::nullopt, std::nullopt}));
    EXPECT_EQ(nested[1], (ChunkText{"Under B, still the same paragraph.\n- one\n- two continued\n| h | v |\n|---|---|\n| x | 1 |",
                                    "A \u203A B", std::nullopt}));
    // The three unspaced rules vanish and the quote mark is dropped, but `= = =` is ordinary text.
    EXPECT_EQ(nested[2], (ChunkText{"quoted\n= = =", "C", std::nullopt}));

    // An empty heading closes deeper levels and adds nothing; rules with spaces are list items.
    const auto closed = chunk_markdown("# A\n## B\n#\nafter\n# D\n- - -\n* * *\n");
    EXPECT_EQ(texts(closed), (Strings{"after", "- - -\n* * *"}));
    EXPECT_FALSE(closed[0].heading);
    EXPECT_EQ(closed[1].heading, "D");

    EXPECT_EQ(texts(chunk_markdown("#hashtag and ####### seven")), (Strings{"#hashtag and ####### seven"}));
}

TEST(ChunkMarkdown, CodeFencesKeepTheirLinesVerbatim) {
    const auto code = chunk_markdown("~~~\n  # not a heading\n| not a table\n~~~\nafter\n");
    // The fence lines themselves disappear, the indentation inside stays, and the paragraph after
    // the fence packs into the same chunk.
    EXPECT_EQ(texts(code), (Strings{"  # not a heading\n| not a table\nafter"}));
    // Unclosed: everything to the end; blank code adds nothing.
    EXPECT_EQ(texts(chunk_markdown("text\n```\n# a\n\nb")), (Strings{"text\n# a\n\nb"}));
    EXPECT_TRUE(chunk_markdown("```\n\n   \n```\n").empty());
}

TEST(ChunkMarkdown, SplitsOversizedBlocksAndKeepsTableHeaders) {
    std::string table = "| name | value |\n|---|---|\n";
    for (int i = 0; i < 150; ++i) table += "| row " + std::to_string(i) + " | some value here |\n";  // ~3,500 chars
    const auto pieces = chunk_markdown("# Prices\n" + table);
    ASSERT_GE(pieces.size(), 4u);
    // Each piece repeats the header and delimiter rows so that it can be read alone, and the limit
    // counts those repeated rows too.
    for (const auto& p : pieces) {
        EXPECT_TRUE(p.text.starts_with("| name | value |\n|---|---|\n| row")) << p.text.substr(0, 40);
        EXPECT_LE(utf8::scalar_count(p.text), 799u);
        EXPECT_EQ(p.heading, "Prices");
    }
    // The last row must still be there, which shows that the remainder after the final cut is not
    // lost.
    EXPECT_TRUE(pieces.back().text.ends_with("| row 149 | some value here |"));

    std::string list;
    for (int i = 0; i < 100; ++i) list += "- item number " + std::to_string(i) + " of the list\n";
    const auto items = chunk_markdown("Before.\n\n" + list + "\nAfter.");
    ASSERT_GE(items.size(), 4u);
    EXPECT_EQ(items.front().text, "Before.");
    EXPECT_EQ(items.back().text, "After.");
    // The list does not fit one chunk, so its pieces are not packed with the short neighbours: the
    // first and last chunks hold just those paragraphs, and the loop skips them.
    for (std::size_t i = 1; i + 1 < items.size(); ++i) {
        EXPECT_TRUE(items[i].text.starts_with("- item number ")) << i;
        EXPECT_LE(utf8::scalar_count(items[i].text), 800u);
    }

    // A long paragraph is cut as plain text is.
    std::string para;
    for (int i = 0; i < 30; ++i) para += "Aceasta este propoziția numărul " + std::to_string(i) + " din paragraf. ";
    const auto cut = chunk_markdown(para);
    ASSERT_GE(cut.size(), 2u);
    // Sizes are counted in Unicode scalars, not bytes; the letter `ț` in this text takes two bytes
    // but counts once.
    for (const auto& c : cut) EXPECT_LE(utf8::scalar_count(c.text), 799u);
}

TEST(ChunkMarkdown, FallsBackToTheHeadingOutline) {
    // The blank code block leaves no body text, so the headings themselves become the single
    // chunk, without a heading path. One lone heading is not enough for this, as `# Alone` shows
    // below.
    const auto outline = chunk_markdown_doc("# Menu\n## Drinks\n```\n \n```\n");
    ASSERT_EQ(outline.size(), 1u);
    EXPECT_EQ(outline[0], (ChunkText{"Menu\nDrinks", std::nullopt, std::nullopt}));
    EXPECT_TRUE(chunk_markdown_doc("# Alone\n").empty());
    EXPECT_TRUE(chunk_markdown_doc("").empty());
}

}  // namespace
}  // namespace vortell::knowledge
