// Chunking: extracted sections -> passages of bounded size, embedded and searched one by one.
//
//   auto chunks = knowledge::chunk_sections(*knowledge::extract_file(kind, path));
//
// Per section (a chunk never spans two sections, and keeps its section's page):
// 1. Paragraphs are the pieces between blank lines ("\n\n"), trimmed; empty ones are skipped.
// 2. A paragraph of at most kChunkLimit characters is one unit. A longer one is cut into
//    sentences (`sentences`), and a sentence still too long into runs of whole words; a single
//    word longer than the limit stays whole (a chunk may then exceed the limit).
// 3. Units are packed greedily, joined with "\n", while the joined text stays below kChunkLimit;
//    a new paragraph starts a new chunk once the current one holds kParagraphMerge characters,
//    so short paragraphs share a chunk and long ones stand alone.
// 4. Within a cut-up paragraph, the next chunk starts with the last units of the one before, up
//    to kOverlapLimit characters (never the whole chunk again), so a sentence cut from its
//    context can still be found with it. No overlap across paragraphs.
// Lengths are in characters (Unicode scalar values); trimming removes Unicode white space.
//
// Pure and synchronous: no I/O, no shared state, no failure. Linear in the text, apart from the
// small overlap walk per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/extract.h"

namespace vortell::knowledge {

// One passage before embedding.
struct ChunkText {
    std::string text;
    std::optional<std::string> heading;  // the Markdown heading path; never set by chunk_sections
    std::optional<std::uint32_t> page;   // the section's page

    bool operator==(const ChunkText&) const = default;
};

inline constexpr std::size_t kChunkLimit = 800;     // [characters]
inline constexpr std::size_t kParagraphMerge = 150;  // [characters]
inline constexpr std::size_t kOverlapLimit = 150;   // [characters]

std::vector<ChunkText> chunk_sections(const std::vector<Section>& sections);

// The sentences of one paragraph, in order, each trimmed and non-empty. A sentence ends at ".",
// "!", "?" or "…" followed by exactly one space and then an upper-case letter, a digit, '"',
// '(', '-', '–' or '„'. A full stop after an initial (a one-character word) or after one of the
// Romanian abbreviations nr, dl, sf, bd, ex, str, tel, art, pag, pct, dna ends no sentence.
std::vector<std::string> sentences(std::string_view paragraph);

}  // namespace vortell::knowledge
