// The extraction of each document kind, before the final pass of `extract_bytes` (which trims,
// normalises and drops empty sections). Private to the knowledge area and its tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "knowledge/extract.h"

namespace vortell::knowledge::detail {

// One section per page, page i+1 holding `reflow` of the reader's text of page i. Fails with
// "not a valid PDF" unless the bytes start with "%PDF"; with the password message when the
// reader's error mentions a password or encryption; with "couldn't be read: {}" and the reader's
// own description for its other errors; with the "structure we can't read" message when the
// reader crashed or ran into one of `limits`.
Result<std::vector<Section>> pdf(std::string_view bytes, const PdfLimits& limits);

// One section: the text runs of word/document.xml, paragraphs ending in blank lines, `reflow`ed.
// Any damage (not a ZIP, no main part, encryption, bad CRC, not UTF-8, XML errors, a DTD, a part
// or package past `limits`) fails with the one DOCX message.
Result<std::vector<Section>> docx(std::string_view bytes, const DocxLimits& limits);

// One section of "label: value; ..." rows separated by blank lines; the first record is the
// header, the delimiter the most frequent of , ; tab | in the first line (the later one on a
// tie). Quoting is the usual one and an unterminated quote ends at the end of text. Fails with
// `text_too_large` (its whole size counted) once the rows pass `max_text_bytes`, holding no more
// than that meanwhile.
Result<std::vector<Section>> csv_rows(std::string_view bytes, std::optional<std::string_view> charset,
                                      std::size_t max_text_bytes = kMaxTextBytes);

// One section: the text of the page's article, main part or [role=main] element when one of
// them holds at least 200 characters, else of its body. Never fails (the text may be empty).
// Pages from the web go through `html_isolated`, whose reader process runs this and keeps the
// parse tree (`kept`): the process's end frees it.
enum class ParseTree { freed, kept };
std::vector<Section> html(std::string_view bytes, std::optional<std::string_view> charset,
                          ParseTree tree = ParseTree::freed);

// The same page in a process of its own (the page reader) under `limits`: a page that makes the
// reader crash or run into a limit fails with the "too complex" message; the application goes on.
Result<std::vector<Section>> html_isolated(std::string_view bytes, std::optional<std::string_view> charset,
                                           const HtmlLimits& limits);

// The charset an HTML page declares in its first 2048 bytes ("charset=..."), if any.
std::optional<std::string> sniff_html_charset(std::string_view bytes);

// Start tags nested deeper than this are dropped before the page is parsed: tree construction
// costs time proportional to the depth for every tag, so a page of a million nested elements
// would otherwise keep a thread busy for hours. Real pages stay far below it (browsers cap their
// trees at about this depth too).
inline constexpr std::size_t kMaxHtmlDepth = 512;
std::string flatten_deep_html(std::string_view html, std::size_t max_depth = kMaxHtmlDepth);

// How deep the tree is that the parser builds of the page after `flatten_deep_html` (the
// document counts 0, <html> 1). For tests of the guard.
std::size_t html_tree_depth(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace vortell::knowledge::detail
