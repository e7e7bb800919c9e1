// The documents and chunks store: the rows of the knowledge documents and of their indexed
// passages.
//
// Every operation runs on the connection of the caller's `Db::with`. `mark_empty`,
// `replace_chunks` and `insert_chunks` open a transaction of their own, so they must not run
// inside `Db::tx`.
//
// A large document's passages are written and deleted in batches, one short hold of the
// connection each (db/knowledge_steps.h puts them together), so that calls and screens never
// wait for a whole document: `hide_chunks` takes the passages out of searches first,
// `delete_some_chunks` and `insert_chunks` do one batch each, `mark_indexed` shows the new ones.
//
// Embedding blobs: the vector's components in order, each the 4 bytes of an IEEE 754 binary32
// in little-endian order; nothing else (no header, no length). Reading takes whole groups of 4
// bytes and ignores 1 to 3 trailing bytes, so a blob of the wrong length is never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "models/document.h"

namespace vortell::db::documents {

std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding);
std::vector<float> blob_to_embedding(std::span<const std::uint8_t> blob);

// The 20 document columns in the order of `models::Document`.
extern const std::string_view DOC_COLS;

// A new pending document (random id, all three times now); returns it as stored.
Result<models::Document> insert_in(Conn& conn, std::string_view name, models::DocKind kind,
                                   std::string_view source, std::optional<std::uint64_t> size_bytes,
                                   const std::optional<std::string>& folder_id);
// Trashed or not; not_found ("The document doesn't exist.") when missing.
Result<models::Document> get(Conn& conn, std::string_view id);
// Live documents, newest first.
Result<std::vector<models::Document>> list(Conn& conn);
// Every document, trashed ones included, newest first.
Result<std::vector<models::Document>> list_all(Conn& conn);
// Progress is clamped into 0..1. The error as a store keeps it (a stored phrase, core/phrase.h);
// every reader of a row gives it in the UI language of the moment it reads.
Result<void> set_status(Conn& conn, std::string_view id, models::DocStatus status, float progress,
                        const std::optional<std::string>& error);
// In one transaction: chunks gone, status empty, progress 1.
Result<void> mark_empty(Conn& conn, std::string_view id);
// A Markdown text was saved: new size, pending, to be indexed again (old chunks stay until then).
Result<void> mark_saved(Conn& conn, std::string_view id, std::uint64_t size_bytes);
// In one transaction: the document's chunks replaced by `chunks` (their own doc_id is ignored),
// then indexed with progress 1 and chunk_count set.
Result<void> replace_chunks(Conn& conn, std::string_view id,
                            const std::vector<models::Chunk>& chunks);
// The chunks search may use (live documents that are indexed, or being indexed again with
// earlier chunks), ordered by doc_id and idx. An empty id list gives nothing without a query;
// the ids are bound as one JSON array parameter.
Result<std::vector<models::Chunk>> chunks(Conn& conn,
                                          const std::optional<std::vector<std::string>>& doc_ids);
// The same passages as `chunks` without ids, at most `limit` of them, from the first one after
// `after` (document id, idx) in that order: a page of the search index.
struct ChunkKey {
    std::string doc_id;
    std::uint32_t idx = 0;
};
Result<std::vector<models::Chunk>> chunks_page(Conn& conn, const std::optional<ChunkKey>& after,
                                               std::size_t limit);

// Takes the document's passages out of searches (chunk_count 0) before they are rewritten or
// deleted; an indexed document becomes pending, so that one restored from the trash meanwhile
// is indexed again.
Result<void> hide_chunks(Conn& conn, std::string_view id);
// Deletes at most `limit` of the document's passages; how many went.
Result<std::size_t> delete_some_chunks(Conn& conn, std::string_view id, std::size_t limit);
// Adds the passages (their own doc_id is ignored) in one transaction.
Result<void> insert_chunks(Conn& conn, std::string_view id, std::span<const models::Chunk> list);
// Indexed with `count` passages, progress 1, no error.
Result<void> mark_indexed(Conn& conn, std::string_view id, std::uint32_t count);

// The stored passages of one document and what their vectors and texts take.
struct PassageSizes {
    std::uint64_t count = 0;
    std::uint64_t embedding_bytes = 0;
    std::uint64_t text_bytes = 0;  // UTF-8
};
Result<PassageSizes> passage_sizes(Conn& conn, std::string_view id);
// The row; chunks, versions and access rules go with it through the schema.
Result<void> delete_document(Conn& conn, std::string_view id);

Result<models::Document> from_row(const Row& row);

AppError document_not_found();

// A JSON array text of strings, for binding a list as one parameter read with json_each.
Result<std::string> json_id_list(const std::vector<std::string>& ids);

}  // namespace vortell::db::documents
