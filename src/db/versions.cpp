/*
 * Keeps each document's earlier texts in `doc_versions`, on the caller's connection. A save
 * inserts a row and then prunes the document's history; the reads either list it with short
 * previews or fetch a single text or time. No function here opens a transaction, so a save is one
 * unit only inside the caller's.
 */
#include "db/versions.h"

#include "core/utf8.h"

#include "core/i18n.h"
#include "core/util.h"
#include "db/knowledge_tree.h"

namespace vortell::db::knowledge {
namespace {
constexpr i18n::Text kVersionLabel{"Versiunea", "The version", "La versione", "La versión"};
// Shared by the pruning and the reads, so the rows that survive are exactly those a list would put
// first. `rowid` decides between versions saved in the same millisecond.
constexpr std::string_view kNewestFirst = "ORDER BY created_at DESC, rowid DESC";
}  // namespace

std::string preview(std::string_view content) {
    const auto joined = text::collapse_white_space(content);
    const auto head = utf8::first_scalars(joined, PREVIEW_CHARS);
    // The head is a prefix of the collapsed text, so equal byte sizes mean nothing was cut: 140
    // characters come back as they are, 141 come back as 140 plus the ellipsis.
    if (head.size() == joined.size()) return joined;
    return std::string(head) + "…";
}

Result<void> add_version(Conn& conn, std::string_view doc_id, std::string_view content,
                         std::int64_t at_ms) {
    VT_CHECK(conn.execute(
        "INSERT INTO doc_versions (id, doc_id, content, size_bytes, created_at) VALUES (?1, ?2, "
        "?3, ?4, ?5)",
        util::new_uuid(), doc_id, content, static_cast<std::int64_t>(content.size()), at_ms));
    // Runs after the insert so that the new row counts: with 20 stored, the insert makes 21 and
    // the oldest goes. A version whose `at_ms` is older than all 20 kept is itself deleted here.
    VT_CHECK(
        conn.execute(fmt::format("DELETE FROM doc_versions WHERE doc_id = ?1 AND rowid NOT IN "
                                 "(SELECT rowid FROM doc_versions WHERE doc_id = ?1 {} LIMIT ?2)",
                                 kNewestFirst),
                     doc_id, MAX_VERSIONS));
    return {};
}

Result<std::vector<DocVersion>> versions(Conn& conn, std::string_view doc_id) {
    return conn.query_all(
        fmt::format("SELECT id, doc_id, created_at, size_bytes, content FROM doc_versions WHERE "
                    "doc_id = ?1 {}",
                    kNewestFirst),
        [](const Row& r) -> Result<DocVersion> {
            DocVersion v;
            v.id = VT_TRY(r.text(0));
            v.doc_id = VT_TRY(r.text(1));
            v.created_at = VT_TRY(r.i64(2));
            // A negative stored size becomes 0 instead of wrapping to a huge unsigned number.
            v.size_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(VT_TRY(r.i64(3)), 0));
            v.preview = preview(VT_TRY(r.text(4)));
            return v;
        },
        doc_id);
}

Result<std::pair<std::string, std::string>> version_content(Conn& conn,
                                                            std::string_view version_id) {
    auto v = VT_TRY(conn.query_opt(
        "SELECT doc_id, content FROM doc_versions WHERE id = ?1",
        [](const Row& r) -> Result<std::pair<std::string, std::string>> {
            return std::make_pair(VT_TRY(r.text(0)), VT_TRY(r.text(1)));
        },
        version_id));
    if (!v) return fail(AppError::not_found(kVersionLabel.get()));
    return std::move(*v);
}

Result<std::optional<std::int64_t>> last_version_at(Conn& conn, std::string_view doc_id) {
    // An aggregate without GROUP BY gives one row even when nothing matches, so a document with no
    // versions yields NULL, read as an empty optional. The CASE skips values that aren't integers,
    // because SQLite orders text above numbers and MAX would pick it.
    return conn.query_one(
        "SELECT MAX(CASE WHEN typeof(created_at) = 'integer' THEN created_at END) FROM doc_versions WHERE doc_id = ?1",
        [](const Row& r) { return r.opt_i64(0); }, doc_id);
}

Result<std::optional<std::string>> last_version_content(Conn& conn, std::string_view doc_id) {
    // No row gives an empty optional, which keeps "no version yet" apart from a stored empty text.
    return conn.query_opt(
        fmt::format("SELECT content FROM doc_versions WHERE doc_id = ?1 {} LIMIT 1", kNewestFirst),
        [](const Row& r) { return r.text(0); }, doc_id);
}

}  // namespace vortell::db::knowledge
