// Markdown chunking: a Markdown document cut along its structure. Every chunk carries the path of
// headings above it ("Prices › Winter"), and paragraphs, lists, tables and fenced code stay whole
// whenever they fit.
//
//   auto chunks = knowledge::chunk_markdown_doc(decode_text(file_bytes));   // the raw Markdown
//
// Two passes over the lines:
// 1. Parse into heading sections of blocks. The first matching rule takes a line: a fence
//    ("```" or "~~~") opens a code block up to the same fence (or the end); an ATX heading
//    (`heading_of`) starts a new section; lines starting with "|" make a table; list items
//    (`list_item`) make a list, indented lines continuing the last item; a blank line or a rule
//    ("---", "***", "___") ends a paragraph; anything else is paragraph text (quote markers
//    dropped). Link and emphasis markup is removed from text (`inline_text`).
// 2. Per heading section, blocks of at most kChunkLimit characters are packed into chunks joined
//    with "\n" while the chunk stays at most kChunkLimit; a larger block is split on its own: a
//    paragraph as `chunk_sections` would, a table into pieces that each repeat its header rows
//    (each below kChunkLimit), a list or code block line by line (`pack`).
// A document that yields no chunk at all (headings only) falls back to one chunk of its heading
// texts, when it has at least two.
//
// Lengths are in characters (Unicode scalar values). Pure and synchronous: no I/O, no failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/chunk.h"

namespace vortell::knowledge {

std::vector<ChunkText> chunk_markdown_doc(std::string_view text);
std::vector<ChunkText> chunk_markdown(std::string_view text);

struct Heading {
    int level = 1;  // 1..6
    std::string text;

    bool operator==(const Heading&) const = default;
};

// "#" to "######", then a space or a tab (or nothing), then the text without its closing hashes.
// "#tag" and "####### seven" are no headings.
std::optional<Heading> heading_of(std::string_view line);

// "[text](target)" and "![alt](src)" reduced to their text, then "**", "__", "`" and "~~"
// removed. Single "*" and "_" stay.
std::string inline_text(std::string_view text);

// "- ", "* ", "+ ", or digits followed by ". " or ") ", after leading white space.
bool list_item(std::string_view line);

// Lines joined with "\n" into texts of at most kChunkLimit characters; a longer line is cut as
// `chunk_sections` would cut a paragraph.
std::vector<std::string> pack(const std::vector<std::string>& lines);

}  // namespace vortell::knowledge
