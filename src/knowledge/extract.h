// Text extraction: the bytes of one knowledge document -> a list of `Section`s of clean text, the
// input of the chunkers (knowledge/chunk.h, knowledge/markdown.h).
//
//   auto sections = knowledge::extract_file(models::DocKind::pdf, stored_path);   // blocking pool
//   if (!sections) document.error = sections.error().message;                    // shown as is
//
// One rule per kind, then one final pass:
//   pdf   one section per page (page numbers from 1), read by poppler's `pdftotext` in a child
//         process under CPU, memory and output limits (knowledge/pdf.cpp)
//   docx  the main part of the package (word/document.xml), paragraphs as blank lines
//   txt   `decode_text` + `reflow`
//   csv   one "label: value; ..." line per data row (CSV and TSV alike)
//   md    `decode_text` + `strip_markdown` + `reflow`
//   url   an HTML page: the text of its article, main part or body, read by the page reader, a
//         process of its own under time and memory limits (knowledge/html_reader.cpp)
// Final pass: every section is trimmed and `ro_normalize`d, empty ones are dropped (a PDF keeps
// its page numbers, so a blank page 2 leaves pages 1 and 3). No section left: a PDF fails with
// "no selectable text", a web page with "no text that can be indexed"; any other kind gives the
// empty list.
//
// Errors: code `io` when a stored file cannot be read; `invalid_input` for everything the
// document itself is to blame for, with a message in the current UI language, recorded as the
// document's error. Text decoding, Markdown stripping, reflowing and HTML parsing never fail:
// malformed bytes become U+FFFD and broken HTML is repaired by the parser.
//
// Threading: every function is pure and re-entrant; they only read the current UI language when
// they build a message. Extraction is CPU-bound (and the PDF reader a child process): call it on
// the blocking pool, never on the runtime's threads. It holds the whole input, its text and the
// result in memory; size limits on what is stored or downloaded belong to the callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/document.h"

namespace vortell::knowledge {

// One piece of extracted text. After `extract_bytes` the text is never empty, has no white space
// at either end and has passed `ro_normalize`.
struct Section {
    std::string text;
    std::optional<std::uint32_t> page;  // from 1; PDF pages only

    bool operator==(const Section&) const = default;
};

// The PDF reader is a separate program reading untrusted bytes: it runs in a process of its own
// under these limits, and a file that trips one fails with the "structure we can't read" message
// instead of taking the application (or the machine) with it.
struct PdfLimits {
    std::chrono::seconds cpu{60};
    std::size_t address_space_bytes = std::size_t{1} << 30;  // 1 GiB
    std::size_t max_output_bytes = std::size_t{64} << 20;    // 64 MiB of text
    // Wall-clock bound for a reader that waits instead of computing (a loaded machine stretches
    // the CPU limit, so this is well above it).
    std::chrono::seconds wall{180};
    // The reader program; empty: `pdftotext` (poppler-utils) from /usr/bin, /bin or
    // /usr/local/bin. The user's PATH is not searched.
    std::filesystem::path program;
};

// A DOCX is a ZIP package: what it may unpack to, whatever its directory claims.
struct DocxLimits {
    // The main part (word/document.xml), counted as it is decompressed. Word itself keeps the text
    // of a document under 32 MB; its XML is a few times that.
    std::size_t max_part_bytes = std::size_t{128} << 20;
    // The uncompressed sizes the package's directory declares for all its members, summed: a
    // package claiming more is a decompression bomb, not a document.
    std::size_t max_package_bytes = std::size_t{1} << 30;
    std::size_t max_members = 10'000;
};

// A web page is untrusted markup for a parser that builds a tree of it: the page reader is this
// program itself, started as `<program> html-reader` per page, under these limits. A page that
// trips one (or crashes the reader) fails with the "too complex" message; the application, its
// calls and the indexing of other documents go on.
struct HtmlLimits {
    std::chrono::seconds cpu{30};
    // None: no limit. A sanitizer build reserves terabytes of address space for its shadow
    // memory as it starts, so it runs without one.
#if defined(__SANITIZE_ADDRESS__)
    std::optional<std::size_t> address_space_bytes;
#else
    std::optional<std::size_t> address_space_bytes = std::size_t{2} << 30;  // 2 GiB
#endif
    // The text handed back (a page's own text is at most 64 MiB).
    std::size_t max_output_bytes = std::size_t{65} << 20;
    // Wall-clock bound for a reader that waits instead of computing (a loaded machine stretches
    // the CPU limit).
    std::chrono::seconds wall{90};
    // The program that answers `html-reader`; empty: this program (/proc/self/exe). Whatever runs
    // extraction of web pages must answer it (`html_reader_main`).
    std::filesystem::path program;
};

// What one document's extracted text may hold, in UTF-8 bytes. Beyond it the document is refused
// ("The document's text is {} MB; the limit for one document is {} MB.") instead of being held in
// memory and cut into more passages than a search can carry. A table is refused as soon as its
// rows pass it: each cell repeats its column's label, so a small file can make a huge text.
inline constexpr std::size_t kMaxTextBytes = std::size_t{10} << 20;  // 10,485,760, accepted

struct ExtractOptions {
    PdfLimits pdf;
    DocxLimits docx;
    HtmlLimits html;
    std::size_t max_text_bytes = kMaxTextBytes;
};

// Megabytes (2^20 bytes) with one decimal in the current UI language, for messages: 62,914,560
// bytes -> "60,0" (Romanian, Italian, Spanish), "60.0" (English). Rounded up, so that a size
// refused for passing a limit reads above it: 52,428,801 bytes -> "50.1".
std::string mb(std::uint64_t bytes);
// The refusal of a document whose text is `bytes` long (`invalid_input`, UI language).
AppError text_too_large(std::uint64_t bytes, std::uint64_t limit);

// The page reader's side: `<program> html-reader [<charset label>]` reads a page on standard
// input and writes its text to standard output. The program's `main` hands it this command line
// before anything else.
inline constexpr std::string_view kHtmlReaderCommand = "html-reader";
int html_reader_main(int argc, char** argv);

// Reads the whole file and extracts it as `kind` with no charset label. A read failure gives
// `io` with "The file can't be read: {}" and the system's description.
Result<std::vector<Section>> extract_file(models::DocKind kind, const std::filesystem::path& path,
                                          const ExtractOptions& options = {});

// `charset` is the label a web server declared for a downloaded page; stored files have none.
Result<std::vector<Section>> extract_bytes(models::DocKind kind, std::string_view bytes,
                                           std::optional<std::string_view> charset = std::nullopt,
                                           const ExtractOptions& options = {});

// "The page has no text that can be indexed (...)", for a web page that yields no passages.
i18n::Phrase no_page_text();

// ---- the building blocks other parts of the knowledge base share ----------------------------

// The one rule turning document bytes into text (UTF-8), after the WHATWG Encoding Standard:
// a leading UTF-8 byte-order mark is dropped; a label naming an encoding other than UTF-8 is
// decoded with it (a byte-order mark still at the start wins over the label); otherwise valid
// UTF-8 is taken as it is and anything else is read as windows-1250 (again a byte-order mark
// wins, so UTF-16 with one reads right). Malformed input becomes U+FFFD. No guessing beyond that.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset = std::nullopt);

// Paragraphs separated by one blank line: lines are split at white space and re-joined with single
// spaces, blank lines end a paragraph, the lines of a paragraph are joined with a space, and a
// word broken at a line end ("infor-" / "mation") is joined when the next line starts with a
// lower-case letter.
std::string reflow(std::string_view text);

// Markdown markup removed line by line (the line count is kept): fences and rules emptied,
// heading, quote and list markers dropped, links and images reduced to their text, "**", "__"
// and "`" removed, "|" turned into a space.
std::string strip_markdown(std::string_view text);

// Ş ş Ţ ţ (cedilla) -> Ș ș Ț ț (comma below), no-break space -> space; nothing else changes.
std::string ro_normalize(std::string_view text);

}  // namespace vortell::knowledge
