// The owner's knowledge documents and the indexed passages cut from them.
//
// A `Document` travels to the front end as JSON (written only: documents come from the
// database, never from JSON). A `Chunk` never leaves the core and has no JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vortell::models {

// What the content is: five kinds of file, and a web page fetched from its address. Markdown is
// the only kind edited in the application.
enum class DocKind : std::uint8_t { pdf, docx, txt, csv, md, url };
VORTELL_JSON_ENUM(DocKind, "pdf", "docx", "txt", "csv", "md", "url")

enum class DocStatus : std::uint8_t {
    pending,     // waiting to be indexed
    processing,  // being extracted, cut and embedded
    indexed,     // its chunks are stored
    empty,       // no text found; no chunks
    error,       // the last run failed; the message is in `error`
};
VORTELL_JSON_ENUM(DocStatus, "pending", "processing", "indexed", "empty", "error")

struct Document {
    std::string id;  // version-4 UUID text
    std::string name;
    DocKind kind = DocKind::md;
    // The added file's path, a web page's address, or "" for Markdown made in the application.
    std::string source;
    std::optional<std::uint64_t> size_bytes;  // [bytes]; absent for web pages
    std::uint32_t chunk_count = 0;
    DocStatus status = DocStatus::pending;
    float progress = 0.0f;  // fraction of the current indexing run, 0..1
    std::optional<std::string> error;  // message of the last failed run
    std::int64_t created_at = 0;  // [ms since the Unix epoch]
    std::int64_t updated_at = 0;  // [ms] last change of the row
    std::optional<std::string> folder_id;  // absent at the top level
    std::string description;
    std::vector<std::string> tags;
    bool active = true;       // agents may use it
    bool pinned = false;      // its text goes into the agents' prompt
    bool all_agents = false;  // every agent may use it whatever the access rules say
    std::int64_t sort = 0;    // manual order among its siblings
    std::optional<std::int64_t> deleted_at;  // [ms] in the trash since; absent while live
    std::int64_t modified_at = 0;  // [ms] last change of the content

    bool operator==(const Document&) const = default;
};
constexpr auto json_record(const Document*) {
    using D = Document;
    return json::record<D>(
        "Document", json::req("id", &D::id), json::req("name", &D::name), json::req("kind", &D::kind),
        json::req("source", &D::source), json::opt("size_bytes", &D::size_bytes),
        json::req("chunk_count", &D::chunk_count), json::req("status", &D::status),
        json::req("progress", &D::progress), json::opt("error", &D::error),
        json::req("created_at", &D::created_at), json::req("updated_at", &D::updated_at),
        json::opt("folder_id", &D::folder_id), json::def("description", &D::description),
        json::def("tags", &D::tags), json::def("active", &D::active), json::def("pinned", &D::pinned),
        json::def("all_agents", &D::all_agents), json::def("sort", &D::sort),
        json::def("deleted_at", &D::deleted_at), json::req("modified_at", &D::modified_at));
}

// One indexed passage of a document.
struct Chunk {
    std::string doc_id;
    std::uint32_t idx = 0;              // position in the document, from 0
    std::optional<std::uint32_t> page;  // where the source has pages
    std::string text;
    // The vector of the embedding model that indexed the document; stored as a little-endian
    // f32 blob.
    std::vector<float> embedding;
    std::optional<std::string> heading;  // heading path above the passage

    bool operator==(const Chunk&) const = default;
};

// One passage found by the document search, best first; the same record reaches the language
// model (as text) and the user interface.
struct SearchHit {
    std::string doc_id;
    std::string doc_name;
    std::uint32_t chunk_idx = 0;           // the chunk's position in its document
    std::optional<std::uint32_t> page;     // where the source has pages
    std::string path;                      // folders from the top and the name, joined by " / "
    std::optional<std::string> heading;    // heading path above the passage
    std::string text;                      // the passage, whole
    float score = 0.0f;                    // cosine similarity to the question, 0..1

    bool operator==(const SearchHit&) const = default;
};
constexpr auto json_record(const SearchHit*) {
    return json::record<SearchHit>(
        "SearchHit", json::req("doc_id", &SearchHit::doc_id), json::req("doc_name", &SearchHit::doc_name),
        json::req("chunk_idx", &SearchHit::chunk_idx), json::opt("page", &SearchHit::page),
        json::req("path", &SearchHit::path), json::opt("heading", &SearchHit::heading),
        json::req("text", &SearchHit::text), json::req("score", &SearchHit::score));
}

}  // namespace vortell::models
