// Chunking of extracted sections: sentence splitting with its abbreviation rules, packing of
// paragraphs, the overlap inside a cut-up paragraph, and the limits counted in characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "knowledge/chunk.h"

namespace vortell::knowledge {
namespace {

using Strings = std::vector<std::string>;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A sentence of exactly `n` characters: "Aaaa...a." (a capital, then letters, then a full stop).
std::string sentence(std::size_t n) { return "A" + repeat('a', n - 2) + "."; }

std::vector<std::size_t> lengths(const std::vector<ChunkText>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& c : chunks) out.push_back(utf8::scalar_count(c.text));
    return out;
}

TEST(Sentences, SplitOnlyWhereASentenceReallyEnds) {
    struct Case {
        std::string in;
        Strings out;
    } cases[] = {
        {"Str. Lipscani nr. 15. Apoi mergi.", {"Str. Lipscani nr. 15.", "Apoi mergi."}},
        {"A. Popescu a venit.", {"A. Popescu a venit."}},
        {"La nr. 5. Apoi", {"La nr. 5. Apoi"}},
        {"Costă 3.5 lei. Apoi vino.", {"Costă 3.5 lei.", "Apoi vino."}},
        {"Gata!Acum", {"Gata!Acum"}},
        {"gata.\nAcum", {"gata.\nAcum"}},
        {"gata.  Acum", {"gata.  Acum"}},
        {"gata. acum", {"gata. acum"}},
        {"gata. „Acum", {"gata.", "„Acum"}},
        {"Chiar? Da! 3 mere… (sau) \"ba\". – Nu.", {"Chiar?", "Da!", "3 mere…", "(sau) \"ba\".", "– Nu."}},
        {"Vezi ART. 5. Apoi.", {"Vezi ART. 5. Apoi."}},
        {"Ok? Ș", {"Ok?", "Ș"}},
        {"Ok? A", {"Ok?", "A"}},
        {"Ok. ", {"Ok."}},
        {"  ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sentences(c.in), c.out) << c.in;
}

TEST(ChunkSections, PacksShortParagraphsAndStartsChunksAtLongOnes) {
    auto chunk = [](std::string text) { return chunk_sections({Section{std::move(text), std::nullopt}}); };
    EXPECT_TRUE(chunk(" \n\n \t\n\n").empty());

    const auto three = chunk(repeat('a', 40) + "\n\n" + repeat('b', 50) + "\n\n" + repeat('c', 30));
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].text, repeat('a', 40) + "\n" + repeat('b', 50) + "\n" + repeat('c', 30));
    EXPECT_FALSE(three[0].heading);

    // 149 characters plus the separator reach the merge threshold; 148 do not.
    EXPECT_EQ(chunk(repeat('a', 149) + "\n\nnext").size(), 2u);
    EXPECT_EQ(chunk(repeat('a', 148) + "\n\nnext").size(), 1u);

    // Exactly at the limit: one chunk; characters, not bytes, count ("ș" is two bytes).
    EXPECT_EQ(lengths(chunk(repeat('a', 800))), (std::vector<std::size_t>{800}));
    std::string romanian;
    for (int i = 0; i < 800; ++i) romanian += "ș";
    EXPECT_EQ(lengths(chunk(romanian)), (std::vector<std::size_t>{800}));
}

TEST(ChunkSections, CutsLongParagraphsWithOverlapButNeverRepeatsAChunk) {
    auto chunk = [](std::string text) { return chunk_sections({Section{std::move(text), std::nullopt}}); };

    // 399 + 400 would make exactly 800 with the separator: the second sentence starts a chunk.
    const auto two = chunk(sentence(399) + " " + sentence(400) + " " + sentence(10));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].text, sentence(399));
    EXPECT_EQ(two[1].text, sentence(400) + "\n" + sentence(10));

    // 20 sentences of 100 characters: seven per chunk, every later chunk starting with the last
    // sentence of the one before (two would exceed the overlap limit).
    std::string para;
    for (int i = 0; i < 20; ++i) para += (i ? " " : "") + sentence(100);
    const auto many = chunk(para);
    ASSERT_GE(many.size(), 3u);
    EXPECT_EQ(many[0].text.size(), 7 * 100 + 6u);
    for (std::size_t i = 0; i < many.size(); ++i) {
        EXPECT_LE(utf8::scalar_count(many[i].text), 799u);
        if (i > 0) {
            EXPECT_EQ(many[i].text.substr(0, 100), sentence(100)) << i;
        }
    }

    // Sentences of 30 characters: as many as fit in 150 (four, with their separators) carry over;
    // a new paragraph carries nothing.
    std::string shorts;
    for (int i = 0; i < 40; ++i) shorts += (i ? " " : "") + sentence(30);
    std::string others;
    for (int i = 0; i < 40; ++i) others += (i ? " B" : "B") + repeat('b', 28) + ".";
    const auto overlapping = chunk(shorts + "\n\n" + others);
    ASSERT_EQ(overlapping.size(), 4u);
    const std::string four = overlapping[0].text.substr(overlapping[0].text.size() - (4 * 31 - 1));
    EXPECT_TRUE(overlapping[1].text.starts_with(four + "\n"));
    EXPECT_TRUE(overlapping[2].text.starts_with("Bbb"));

    // A run without white space stays whole, longer than the limit; words are packed into runs.
    EXPECT_EQ(lengths(chunk(repeat('x', 1500))), (std::vector<std::size_t>{1500}));
    std::string words;
    for (int i = 0; i < 300; ++i) words += (i ? " " : "") + repeat('w', 9);  // 2999 characters, no sentence end
    for (auto n : lengths(chunk(words))) EXPECT_LE(n, 799u);
}

TEST(ChunkSections, KeepsSectionsAndTheirPagesApart) {
    const auto chunks = chunk_sections({Section{"page one", 1}, Section{"  ", 2}, Section{"page three", 3}});
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], (ChunkText{"page one", std::nullopt, 1}));
    EXPECT_EQ(chunks[1], (ChunkText{"page three", std::nullopt, 3}));
}

}  // namespace
}  // namespace vortell::knowledge
