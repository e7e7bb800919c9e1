// The database steps of the knowledge service: each takes the connection lock once (`Db::with`,
// or `Db::tx` where a step must be all or nothing), calls the knowledge stores and hands their
// result or error back unchanged. No step holds the lock while a file is read or written or an
// embedding runs.
//
// Indexing generations: a save advances the document's generation; the final write of an
// indexing run (chunks, empty, failure) happens only while the generation it started with is
// still current. `DocGenerations` holds that lock; the order is always generation lock, then the
// connection lock inside it, never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "db/knowledge_tree.h"
#include "models/document.h"

namespace vortell::db::knowledge_steps {

inline constexpr std::string_view DOC_MODELS_KEY = "knowledge.doc_models";
inline constexpr std::uint32_t PINNED_MAX_CHARS = 6000;
// A changed text keeps the previous one as a version when the newest is at least this old.
inline constexpr std::int64_t VERSION_EVERY_MS = 600'000;

struct KnowledgeTree {
    std::vector<knowledge::KnowledgeFolder> folders;
    std::vector<models::Document> documents;
    std::uint32_t trash_count = 0;
    std::uint32_t pinned_max_chars = PINNED_MAX_CHARS;
};
constexpr auto json_record(const KnowledgeTree*) {
    using T = KnowledgeTree;
    return json::record<T>("KnowledgeTree", json::req("folders", &T::folders),
                           json::req("documents", &T::documents),
                           json::req("trash_count", &T::trash_count),
                           json::req("pinned_max_chars", &T::pinned_max_chars));
}

// Folders, live documents and the trash count read in one step, so they agree.
Result<KnowledgeTree> tree(Db& db);

// Document id to the key of the embedding model of its chunks; absent or unreadable is empty.
using DocModels = std::map<std::string, std::string>;
Result<DocModels> doc_models(Db& db);
// Sets (or, without a key, removes) one entry. Read and write happen in one work, so two runs
// finishing together cannot lose each other's entry; a failed write is returned.
Result<void> set_doc_model(Db& db, std::string_view doc_id,
                           const std::optional<std::string>& model_key);

// Per document with chunks: the chunk texts in idx order joined by a line feed. One short read
// per document.
Result<std::map<std::string, std::string>> document_texts(Db& db);
// The UTF-8 bytes of every stored passage's text plus its vector, trashed documents included.
// One short read per document.
Result<std::uint64_t> storage_bytes(Db& db);

// How much one hold of the connection may do when a document's passages are written or deleted:
// a large document goes in many short transactions, never one long one, so that a call, a chat
// test and the screens wait at most one batch for the database. Between two batches the writer
// lets the log be copied back (db.h `wait_for_checkpoint`). These steps block their thread for the
// whole document: run them on the blocking pool.
struct BatchSizes {
    std::size_t delete_rows = 256;
    std::size_t write_bytes = std::size_t{2} << 20;  // vectors and texts
};
// Takes the document's passages out of searches (db/documents.h `hide_chunks`) and deletes them
// in batches. A document that does not exist has none.
Result<void> drop_chunks(Db& db, std::string_view doc_id, BatchSizes sizes = {});

// The trash entries whose purge_at is at or before `now_ms` (one step: list and filter).
Result<std::vector<knowledge::KnowledgeNodeRef>> expired_trash(Db& db, std::int64_t now_ms);

// Version keeping of a Markdown save, each one step (the service holds its save lock around).
// The text changed: keep `current` (the old text) when it is not blank and `manual` is set, or
// the document has no version, or its newest is VERSION_EVERY_MS old or older. True when kept.
Result<bool> keep_version_on_change(Db& db, std::string_view doc_id, std::string_view current,
                                    bool manual, std::int64_t now_ms);
// The text did not change: keep it when `manual` is set, it is not blank, and it differs from
// the newest version (or there is none). True when kept.
Result<bool> keep_version_on_same(Db& db, std::string_view doc_id, std::string_view text,
                                  bool manual, std::int64_t now_ms);

// The settings copy of a conversion to Markdown: description, tags and all_agents of the source,
// then its access rules for the new document (existing ones kept). One transaction.
Result<void> copy_doc_settings(Db& db, std::string_view source_id, std::string_view new_id);

class DocGenerations {
  public:
    std::uint64_t current(std::string_view doc_id) const;
    // Advances the generation (a save replaced the text); returns the new one.
    std::uint64_t bump(std::string_view doc_id);
    // Runs `write` under the generation lock when `generation` is still current; otherwise logs
    // and writes nothing. True when the write ran (its own failure is returned).
    Result<bool> commit_if_current(std::string_view doc_id, std::uint64_t generation,
                                   const std::function<Result<void>()>& write);

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::uint64_t, std::less<>> gens_;
};

// The final writes of an indexing run that started at `generation`. When the old and the new
// passages each fit one batch, they are replaced in one transaction and the document stays
// searchable throughout. A larger document is taken out of searches, its old passages deleted
// and the new ones written batch by batch, and shown again in one short final step under the
// generation lock. False when the run was stale (before or between the batches; the newer run
// deletes what it wrote) or the document went meanwhile. The embedding model's key
// (`model_key`) is recorded in the step that shows the passages, under the same hold of the
// database: a search never sees them without the model that tells which vectors they are.
Result<bool> commit_chunks(Db& db, DocGenerations& gens, std::string_view doc_id,
                           std::uint64_t generation, const std::vector<models::Chunk>& chunks,
                           const std::optional<std::string>& model_key, BatchSizes sizes = {});
Result<bool> commit_empty(Db& db, DocGenerations& gens, std::string_view doc_id,
                          std::uint64_t generation);
Result<bool> commit_failure(Db& db, DocGenerations& gens, std::string_view doc_id,
                            std::uint64_t generation, std::string_view message);

}  // namespace vortell::db::knowledge_steps
