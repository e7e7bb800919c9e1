/*
 * Stores documents and their indexed passages in SQLite, and turns rows back into models. Document
 * reads build their SQL from one column list and pass through from_row, while searches over
 * passages share kSearchable and chunk_from_row. Which passages a search sees depends on the
 * document's status, chunk_count and deleted_at, not just on the rows in chunks. So a rewrite can
 * run in steps: hide_chunks, delete_some_chunks until none are left, insert_chunks per batch, then
 * mark_indexed. replace_chunks and mark_empty do their work in a single transaction instead.
 */
#include "db/documents.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/i18n.h"
#include "core/json.h"
#include "core/phrase.h"
#include "core/util.h"
#include "db/cells.h"
#include "db/encoding.h"
#include "db/text_bounds.h"

namespace vortell::db::documents {
namespace {

using models::DocStatus;
using models::Document;

constexpr i18n::Text kDocumentNoun{"Documentul", "The document", "Il documento", "El documento"};

// `tail` is pasted into the SQL as it is, so callers pass fixed text and bind values as
// parameters.
std::string select(std::string_view tail) {
    return std::string("SELECT ").append(DOC_COLS).append(" FROM documents ").append(tail);
}

// Runs `body` inside a transaction of its own on `conn`; commits only when it succeeds.
template <class F>
Result<void> in_own_tx(Conn& conn, F&& body) {
    conn.assert_no_transaction();
    VT_CHECK(conn.exec("BEGIN"));
    auto r = body();
    // An error returned by the body undoes its earlier statements too. mark_empty relies on this:
    // when its UPDATE matches no document, the chunk deletion before it is rolled back.
    if (!r) {
        conn.rollback_quietly();
        return r;
    }
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open. Rolling back keeps the connection usable for the next BEGIN.
    if (auto c = conn.exec("COMMIT"); !c) {
        conn.rollback_quietly();
        return c;
    }
    return {};
}

}  // namespace

// from_row reads these columns by position, from id at 0 to modified_at at 19. Adding, removing or
// moving a column means renumbering the reads there.
const std::string_view DOC_COLS =
    "id, name, kind, source, size_bytes, chunk_count, status, progress, error, created_at, "
    "updated_at, "
    "folder_id, description, tags, active, pinned, all_agents, sort, deleted_at, modified_at";

AppError document_not_found() {
    return AppError::not_found(kDocumentNoun.get());
}

std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding) {
    std::vector<std::uint8_t> out(embedding.size() * 4);
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        // Shifting the bit pattern fixes the byte order whatever the machine's own order is. For
        // example 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
        const auto bits = std::bit_cast<std::uint32_t>(embedding[i]);
        out[4 * i + 0] = static_cast<std::uint8_t>(bits);
        out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
    }
    return out;
}

std::vector<float> blob_to_embedding(std::span<const std::uint8_t> blob) {
    // Integer division drops an incomplete last group, so 10 bytes give 2 floats and index 4 * i +
    // 3 stays inside the blob.
    std::vector<float> out(blob.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t bits =
            std::uint32_t(blob[4 * i]) | std::uint32_t(blob[4 * i + 1]) << 8 |
            std::uint32_t(blob[4 * i + 2]) << 16 | std::uint32_t(blob[4 * i + 3]) << 24;
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

Result<std::string> json_id_list(const std::vector<std::string>& ids) {
    return to_json(ids);
}

Result<Document> insert_in(Conn& conn, std::string_view name, models::DocKind kind,
                           std::string_view source, std::optional<std::uint64_t> size_bytes,
                           const std::optional<std::string>& folder_id) {
    const std::string id = util::new_uuid();
    const auto now = util::now_ms();
    std::optional<std::int64_t> size;
    // SQLite integers are signed 64-bit, so a size above INT64_MAX is capped; a plain cast would
    // make it negative. An unknown size stays unset.
    if (size_bytes)
        size = static_cast<std::int64_t>(std::min<std::uint64_t>(*size_bytes, INT64_MAX));
    // ?6 is bound once and used for all three times, so they are exactly equal in a new row.
    // Columns not named here get their values from the schema.
    VT_CHECK(
        conn.execute("INSERT INTO documents (id, name, kind, source, size_bytes, chunk_count, "
                     "status, progress, error, "
                     "created_at, updated_at, folder_id, modified_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, 0, 'pending', 0, NULL, ?6, ?6, ?7, ?6)",
                     id, text_bounds::cut(name, text_bounds::kDocumentNameChars), enum_to_str(kind), source, size,
                     now, folder_id));
    // Reading the row back gives the caller the cut name and the schema's defaults, not the
    // arguments as passed.
    return get(conn, id);
}

Result<Document> get(Conn& conn, std::string_view id) {
    auto d = VT_TRY(conn.query_opt(select("WHERE id = ?1"), from_row, id));
    if (!d) return fail(document_not_found());
    return std::move(*d);
}

Result<std::vector<Document>> list(Conn& conn) {
    return conn.query_all(select("WHERE deleted_at IS NULL ORDER BY created_at DESC"), from_row);
}

Result<std::vector<Document>> list_all(Conn& conn) {
    return conn.query_all(select("ORDER BY created_at DESC"), from_row);
}

Result<void> set_status(Conn& conn, std::string_view id, DocStatus status, float progress,
                        const std::optional<std::string>& error) {
    // NaN is not "in range" either way; it is stored as 0.
    const float p = progress >= 0.0f ? std::min(progress, 1.0f) : 0.0f;
    const auto n = VT_TRY(
        conn.execute("UPDATE documents SET status = ?2, progress = ?3, error = ?4, updated_at = ?5 "
                     "WHERE id = ?1",
                     id, enum_to_str(status), static_cast<double>(p), error, util::now_ms()));
    // SQLite counts the rows matched by the WHERE, even when the new values equal the old ones, so
    // 0 means that the id doesn't exist.
    if (n == 0) return fail(document_not_found());
    return {};
}

Result<void> mark_empty(Conn& conn, std::string_view id) {
    return in_own_tx(conn, [&]() -> Result<void> {
        VT_CHECK(conn.execute("DELETE FROM chunks WHERE doc_id = ?1", id));
        const auto n =
            VT_TRY(conn.execute("UPDATE documents SET chunk_count = 0, status = 'empty', progress "
                                "= 1, error = NULL, updated_at = ?2 "
                                "WHERE id = ?1",
                                id, util::now_ms()));
        if (n == 0) return fail(document_not_found());
        return {};
    });
}

// chunk_count is left alone on purpose of the search rule: a document with 12 passages becomes
// pending but still matches kSearchable, so its old text is found until it is indexed again. This
// is the only update here that moves modified_at.
Result<void> mark_saved(Conn& conn, std::string_view id, std::uint64_t size_bytes) {
    const auto now = util::now_ms();
    const auto n = VT_TRY(conn.execute(
        "UPDATE documents SET size_bytes = ?2, modified_at = ?3, updated_at = ?3, status = "
        "'pending', "
        "progress = 0, error = NULL WHERE id = ?1",
        id, static_cast<std::int64_t>(std::min<std::uint64_t>(size_bytes, INT64_MAX)), now));
    if (n == 0) return fail(document_not_found());
    return {};
}

namespace {

// Opens no transaction itself; both callers wrap it in in_own_tx, so a failure midway leaves none
// of the rows. The statement is prepared once and run again for each passage.
Result<void> insert_rows(Conn& conn, std::string_view id, std::span<const models::Chunk> list) {
    auto st = VT_TRY(conn.prepare("INSERT INTO chunks (doc_id, idx, page, text, embedding, heading) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    for (const auto& c : list) {
        const auto blob = embedding_to_blob(c.embedding);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before bind_all.
        VT_CHECK(st.reset());
        VT_CHECK(st.bind_all(id, c.idx, c.page, c.text, Blob{blob}, c.heading));
        // An INSERT yields no rows; stepping is what runs it, and the empty loop goes on until the
        // statement is done.
        while (VT_TRY(st.step())) {
        }
    }
    return {};
}

// Positions follow the column order of kSearchable. A cell that can't be read fails the row, and a
// NULL page leaves the field unset.
Result<models::Chunk> chunk_from_row(const Row& r) {
    models::Chunk c;
    c.doc_id = VT_TRY(r.text(0));
    c.idx = static_cast<std::uint32_t>(VT_TRY(r.i64(1)));
    if (auto page = VT_TRY(r.opt_i64(2))) c.page = static_cast<std::uint32_t>(*page);
    c.text = VT_TRY(r.text(3));
    const auto blob = VT_TRY(r.blob(4));
    c.embedding = blob_to_embedding(blob);
    c.heading = VT_TRY(r.opt_text(5));
    return c;
}

// Ends inside the WHERE clause so that callers can append further AND conditions; the parentheses
// around the OR make those apply to both branches. A pending document with chunk_count 12 matches,
// while a new one with 0 doesn't, even if some passages are already inserted.
constexpr std::string_view kSearchable =
    "SELECT c.doc_id, c.idx, c.page, c.text, c.embedding, c.heading FROM chunks c "
    "JOIN documents d ON d.id = c.doc_id WHERE d.deleted_at IS NULL AND (d.status = 'indexed' OR "
    "(d.status IN ('pending', 'processing') AND d.chunk_count > 0))";

}  // namespace

Result<void> replace_chunks(Conn& conn, std::string_view id,
                            const std::vector<models::Chunk>& list) {
    return in_own_tx(conn, [&]() -> Result<void> {
        // The old rows must go first, because (doc_id, idx) is unique and the new passages may use
        // the same idx values.
        VT_CHECK(conn.execute("DELETE FROM chunks WHERE doc_id = ?1", id));
        VT_CHECK(insert_rows(conn, id, list));
        const auto n =
            VT_TRY(conn.execute("UPDATE documents SET chunk_count = ?2, status = 'indexed', "
                                "progress = 1, error = NULL, updated_at = ?3 "
                                "WHERE id = ?1",
                                id, static_cast<std::int64_t>(list.size()), util::now_ms()));
        if (n == 0) return fail(document_not_found());
        return {};
    });
}

Result<void> hide_chunks(Conn& conn, std::string_view id) {
    // Setting chunk_count to 0 isn't enough for an indexed document, since kSearchable doesn't
    // check the count for that status; hence the change to pending. Other statuses are kept.
    const auto n = VT_TRY(conn.execute(
        "UPDATE documents SET chunk_count = 0, "
        "status = CASE status WHEN 'indexed' THEN 'pending' ELSE status END WHERE id = ?1",
        id));
    if (n == 0) return fail(document_not_found());
    return {};
}

Result<std::size_t> delete_some_chunks(Conn& conn, std::string_view id, std::size_t limit) {
    // The inner SELECT carries the LIMIT because DELETE accepts one only in specially built SQLite
    // libraries. With 250 passages and a limit of 100, repeated calls return 100, 100 and 50.
    const auto n = VT_TRY(conn.execute(
        "DELETE FROM chunks WHERE id IN (SELECT id FROM chunks WHERE doc_id = ?1 LIMIT ?2)", id,
        static_cast<std::int64_t>(limit)));
    return static_cast<std::size_t>(n);
}

Result<void> insert_chunks(Conn& conn, std::string_view id, std::span<const models::Chunk> list) {
    // Changes neither status nor chunk_count, so after hide_chunks the new batches stay out of
    // searches until mark_indexed.
    return in_own_tx(conn, [&]() { return insert_rows(conn, id, list); });
}

// `count` is stored as given and isn't compared with the rows in chunks, so the caller passes the
// total over all batches.
Result<void> mark_indexed(Conn& conn, std::string_view id, std::uint32_t count) {
    const auto n = VT_TRY(conn.execute("UPDATE documents SET chunk_count = ?2, status = 'indexed', "
                                       "progress = 1, error = NULL, updated_at = ?3 WHERE id = ?1",
                                       id, static_cast<std::int64_t>(count), util::now_ms()));
    if (n == 0) return fail(document_not_found());
    return {};
}

Result<PassageSizes> passage_sizes(Conn& conn, std::string_view id) {
    // length() of a blob reads the record's header, not the vector itself.
    auto st = VT_TRY(conn.prepare(
        "SELECT count(*), COALESCE(SUM(length(embedding)), 0), "
        "COALESCE(SUM(length(CAST(text AS BLOB))), 0) FROM chunks WHERE doc_id = ?1"));
    VT_CHECK(st.bind_all(id));
    // An aggregate without GROUP BY gives one row even when nothing matches, so an unknown id
    // yields three zeros rather than not_found. The CAST in the query makes length() count bytes:
    // "é" counts as 2, not 1.
    if (!VT_TRY(st.step())) return fail(AppError::no_row());
    const auto row = st.row();
    PassageSizes out;
    out.count = static_cast<std::uint64_t>(std::max<std::int64_t>(VT_TRY(row.i64(0)), 0));
    out.embedding_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(VT_TRY(row.i64(1)), 0));
    out.text_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(VT_TRY(row.i64(2)), 0));
    return out;
}

Result<std::vector<models::Chunk>> chunks(Conn& conn,
                                          const std::optional<std::vector<std::string>>& doc_ids) {
    // No list means every searchable document, while an empty list means none; the two must not be
    // confused.
    if (doc_ids && doc_ids->empty()) return std::vector<models::Chunk>{};
    std::string sql(kSearchable);
    if (doc_ids) sql += " AND c.doc_id IN (SELECT value FROM json_each(?1))";
    sql += " ORDER BY c.doc_id, c.idx";
    if (!doc_ids) return conn.query_all(sql, chunk_from_row);
    const auto ids = VT_TRY(json_id_list(*doc_ids));
    return conn.query_all(sql, chunk_from_row, ids);
}

Result<std::vector<models::Chunk>> chunks_page(Conn& conn, const std::optional<ChunkKey>& after,
                                               std::size_t limit) {
    // The (doc_id, idx) key walks the table's unique index: each page starts where the last ended.
    std::string sql(kSearchable);
    // The pair is compared as a whole: after ("a", 5) come ("a", 6) and then the passages of "b"
    // from their lowest idx. An offset would shift if rows were added or deleted between pages;
    // the key doesn't.
    if (after) sql += " AND (c.doc_id, c.idx) > (?1, ?2)";
    sql += " ORDER BY c.doc_id, c.idx LIMIT ";
    sql += std::to_string(limit);
    if (!after) return conn.query_all(sql, chunk_from_row);
    return conn.query_all(sql, chunk_from_row, after->doc_id, static_cast<std::int64_t>(after->idx));
}

Result<void> delete_document(Conn& conn, std::string_view id) {
    // Doesn't look at deleted_at, so a live document is deleted just like a trashed one.
    if (VT_TRY(conn.execute("DELETE FROM documents WHERE id = ?1", id)) == 0)
        return fail(document_not_found());
    return {};
}

Result<Document> from_row(const Row& r) {
    Document d;
    // The id is read first because Cells is built with it and the table name.
    d.id = key_text(r, 0);
    const Cells cells(r, "documents", d.id);
    d.name = cells.text(1);
    // A kind that names none reads as plain text: its file is never fetched as an address.
    d.kind = cells.enumeration<models::DocKind>(2).value_or(models::DocKind::txt);
    d.source = cells.raw_text(3).value_or(std::string());
    // NULL leaves the size unset, while a negative number reads as 0 instead of wrapping to a huge
    // unsigned value.
    if (auto s = cells.opt_i64(4)) d.size_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(*s, 0));
    d.chunk_count = static_cast<std::uint32_t>(std::max<std::int64_t>(cells.i64(5), 0));
    // An unknown status reads as error, so a document isn't taken for indexed by mistake.
    d.status = cells.enumeration<DocStatus>(6).value_or(DocStatus::error);
    d.progress = static_cast<float>(cells.opt_f64(7).value_or(0.0));
    // Stored as what it says (core/phrase.h): read in the UI language of now. Errors stored
    // before that read as they were written.
    if (auto error = cells.opt_text(8)) d.error = i18n::shown(*error);
    d.created_at = cells.i64(9);
    d.updated_at = cells.i64(10);
    d.folder_id = cells.opt_text(11);
    d.description = cells.text(12);
    // A tag list that is not a JSON array of strings reads as no tags.
    d.tags = cells.json_or_default<std::vector<std::string>>(13);
    d.active = cells.boolean(14, true);
    d.pinned = cells.boolean(15);
    d.all_agents = cells.boolean(16);
    d.sort = cells.i64(17);
    d.deleted_at = cells.opt_i64(18);
    d.modified_at = cells.i64(19);
    // No step above returns an error, so an odd value in one row doesn't make list or list_all
    // fail here.
    return d;
}

}  // namespace vortell::db::documents
