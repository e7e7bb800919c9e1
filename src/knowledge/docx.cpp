// DOCX: the text runs of the package's main part, word/document.xml. libarchive reads the ZIP
// package from memory (central directory, CRC-32 checked); expat reads the XML as a stream.
//
// What is read, by event (the local name is the part after the first ":", so w:t of the text
// and a:t of drawings count alike):
//   <t>            text follows: character data is kept until </t>
//   <tab>, <tab/>  a tab            <br/>, <cr/>   a line break
//   </p>           a blank line     </tc>          a tab (a table cell ends)
// Everything else (properties, styles, numbering, deleted text, field codes, CDATA) adds nothing.
// `reflow` then turns blank lines into paragraph breaks and the rest of the white space into
// single spaces.
//
// Hostile packages: the main part is decompressed at most to DocxLimits::max_part_bytes,
// counted as it comes (the size the directory declares is not trusted); a package whose
// directory declares more than max_package_bytes in all, or more than max_members members, is
// refused before anything is decompressed. The XML may carry no document type declaration (Open
// Packaging forbids them), so there is no entity to expand and no external entity to fetch.
#include <archive.h>
#include <archive_entry.h>
#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "knowledge/kinds_impl.h"
#include "knowledge/texts_impl.h"

namespace vortell::knowledge::detail {

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The package opened from memory with the seekable reader, which works from the central
// directory: moving past a member seeks over it instead of decompressing it.
ArchivePtr open_package(std::string_view bytes) {
    ArchivePtr a(archive_read_new());
    if (!a) return nullptr;
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
    return a;
}

constexpr std::string_view kMainPart = "word/document.xml";

// The main part's bytes, or nothing when the package is damaged or over a limit.
std::optional<std::string> main_part(std::string_view bytes, const DocxLimits& limits) {
    // First the whole directory: how many members, what they declare, whether the part exists.
    {
        auto a = open_package(bytes);
        if (!a) return std::nullopt;
        std::size_t members = 0;
        std::uint64_t declared = 0;
        bool found = false;
        archive_entry* entry = nullptr;
        for (;;) {
            const int r = archive_read_next_header(a.get(), &entry);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) return std::nullopt;
            if (++members > limits.max_members) return std::nullopt;
            if (archive_entry_size_is_set(entry))
                declared += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
            if (declared > limits.max_package_bytes) return std::nullopt;
            const char* name = archive_entry_pathname(entry);
            if (name && std::string_view(name) == kMainPart) found = true;
        }
        if (!found) return std::nullopt;
    }

    auto a = open_package(bytes);
    if (!a) return std::nullopt;
    archive_entry* entry = nullptr;
    for (;;) {
        if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return std::nullopt;
        const char* name = archive_entry_pathname(entry);
        if (name && std::string_view(name) == kMainPart) break;
    }
    if (archive_entry_is_encrypted(entry)) return std::nullopt;
    std::string part;
    char buf[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n == 0) break;  // the end of the member; libarchive has checked its CRC-32 by now
        if (n < 0) return std::nullopt;
        // Counted as it is decompressed: the declared size may lie.
        if (part.size() + static_cast<std::size_t>(n) > limits.max_part_bytes) return std::nullopt;
        part.append(buf, static_cast<std::size_t>(n));
    }
    return part;
}

struct TextCollector {
    XML_Parser parser = nullptr;
    std::string_view input;  // the whole part, handed to expat in one piece
    std::string buffer;
    bool in_text = false;
    bool in_cdata = false;
};

std::string_view local_name(const XML_Char* name) {
    std::string_view n(name);
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Whether the start tag being reported is written as an empty element ("<w:br/>"): its bytes
// in the input end in "/>".
bool written_empty(const TextCollector& c) {
    const XML_Index at = XML_GetCurrentByteIndex(c.parser);
    const int count = XML_GetCurrentByteCount(c.parser);
    if (at < 0 || count < 2) return false;
    const auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(count);
    return end <= c.input.size() && c.input.substr(end - 2, 2) == "/>";
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& c = *static_cast<TextCollector*>(data);
    const auto local = local_name(name);
    if (written_empty(c)) {
        if (local == "tab") c.buffer += '\t';
        else if (local == "br" || local == "cr") c.buffer += '\n';
        return;
    }
    if (local == "t") c.in_text = true;
    else if (local == "tab") c.buffer += '\t';
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto& c = *static_cast<TextCollector*>(data);
    // expat reports the end of an empty element as an event of zero bytes: it has no end tag.
    if (XML_GetCurrentByteCount(c.parser) == 0) return;
    const auto local = local_name(name);
    if (local == "t") c.in_text = false;
    else if (local == "p") c.buffer += "\n\n";
    else if (local == "tc") c.buffer += '\t';
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto& c = *static_cast<TextCollector*>(data);
    if (c.in_text && !c.in_cdata) c.buffer.append(s, static_cast<std::size_t>(len));
}

void XMLCALL on_cdata_start(void* data) { static_cast<TextCollector*>(data)->in_cdata = true; }
void XMLCALL on_cdata_end(void* data) { static_cast<TextCollector*>(data)->in_cdata = false; }

// A document type declaration stops the parse: no DTD, so no entity is ever declared or fetched.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<TextCollector*>(data)->parser, XML_FALSE);
}

struct ParserCloser {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

std::optional<std::string> collect_text(std::string_view xml) {
    // The encoding is fixed: the part must be UTF-8 whatever its declaration says.
    std::unique_ptr<XML_ParserStruct, ParserCloser> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return std::nullopt;
    TextCollector c;
    c.parser = parser.get();
    c.input = xml;
    XML_SetUserData(parser.get(), &c);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetCdataSectionHandler(parser.get(), on_cdata_start, on_cdata_end);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK)
        return std::nullopt;
    return std::move(c.buffer);
}

}  // namespace

Result<std::vector<Section>> docx(std::string_view bytes, const DocxLimits& limits) {
    auto damaged = [] { return fail(ErrorCode::invalid_input, i18n::Phrase(texts::kDocxDamaged)); };
    auto part = main_part(bytes, limits);
    if (!part || !valid_utf8(*part)) return damaged();
    auto text = collect_text(*part);
    if (!text) return damaged();
    std::vector<Section> out;
    out.push_back({reflow(*text), std::nullopt});
    return out;
}

}  // namespace vortell::knowledge::detail
