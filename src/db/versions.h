// Earlier texts of Markdown documents (`db::knowledge`, table `doc_versions`).
//
// At most MAX_VERSIONS are kept per document; newest first means `created_at` descending, and
// for equal times the later-inserted row first. Versions go with their document (cascade).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/sqlite.h"

namespace vortell::db::knowledge {

inline constexpr std::int64_t MAX_VERSIONS = 20;
inline constexpr std::size_t PREVIEW_CHARS = 140;

struct DocVersion {
    std::string id;
    std::string doc_id;
    std::int64_t created_at = 0;   // [ms]
    std::uint64_t size_bytes = 0;  // [bytes] of the content in UTF-8
    std::string preview;           // the opening of the text; the full text is not in the record

    bool operator==(const DocVersion&) const = default;
};
constexpr auto json_record(const DocVersion*) {
    using V = DocVersion;
    return json::record<V>("DocVersion", json::req("id", &V::id), json::req("doc_id", &V::doc_id),
                           json::req("created_at", &V::created_at),
                           json::req("size_bytes", &V::size_bytes),
                           json::req("preview", &V::preview));
}

// Stores a version and drops all but the MAX_VERSIONS newest of the document.
Result<void> add_version(Conn& conn, std::string_view doc_id, std::string_view content,
                         std::int64_t at_ms);
Result<std::vector<DocVersion>> versions(Conn& conn, std::string_view doc_id);
// (document id, content); not_found ("The version doesn't exist.") when missing.
Result<std::pair<std::string, std::string>> version_content(Conn& conn,
                                                            std::string_view version_id);
Result<std::optional<std::int64_t>> last_version_at(Conn& conn, std::string_view doc_id);
Result<std::optional<std::string>> last_version_content(Conn& conn, std::string_view doc_id);
// White space collapsed to single spaces, first 140 characters, "…" when longer.
std::string preview(std::string_view text);

}  // namespace vortell::db::knowledge
