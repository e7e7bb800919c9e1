// The knowledge service: the one process-wide object through which the knowledge base reaches
// its documents. It owns the indexing queue and its worker, the indexing generations, the map
// of which embedding model indexed each document, the passages searches read, and the events of
// documents; the commands of the knowledge screen are its operations.
//
//   auto kb = knowledge::KnowledgeService::create(options);      // starts the worker
//   kb->enqueue(doc.id);                                           // indexed in the background
//   auto hits = co_await kb->search("Cât costă?", std::nullopt, 5);
//
// Indexing one document (`process`, the worker's step), one document at a time in queue order:
//   read the row -> processing 0.02 -> extract (a stored file or Markdown read on the blocking
//   pool; a web page downloaded on the runtime, then extracted there) and cut into passages ->
//   processing 0.1 -> embed in batches of 16 (one progress event per batch) -> store the
//   passages, status indexed, 1.0.
// Every outcome (stored, empty, failed) is committed only while the document's generation is the
// one the run started with: a Markdown save advances it first, so the run of an older text drops
// its result without any write or event, and the save's own queuing indexes the new text.
// Failures never reach a caller: the document ends in status error with the message, and a
// "knowledge:progress" event carries it.
//
// Which documents a search compares: passages of live, active documents inside live, active
// folders (the tree read at each search), restricted to the given ids, and indexed by the
// embedder in use (the model map "knowledge.doc_models"); see search.h for the scoring. The
// engine's document search (installed from commands) always passes the call's document ids; an
// empty list there means the agent has no documents and finds nothing.
//
// Locks, in the only order they are ever taken: the Markdown save lock, the generation lock, the
// database lock. The queued set and the passage cache have their own locks, never held across a
// wait. No lock is held across a `co_await`.
//
// Threads: every operation may be called from any runtime thread; asynchronous ones resume on the
// runtime. Extraction, chunking, file copies and loading the passages run on the blocking pool;
// downloads and embeddings are awaited on the runtime. Events go out through `emit`, which never
// blocks.
//
// Limits (`DocumentLimits`): a document whose text, passages or share of the search index's memory
// would pass what one machine carries fails with a message saying which and how much, before its
// passages are embedded. Large documents are written, deleted and loaded in batches, so no call,
// chat test or screen waits for the database longer than one batch.
//
// Waiting for a model: a document that fails for want of an embedding model waits for one. It is
// queued again whenever one may have come: a download or a deletion (`embedding_changed`), another
// local server address or an OpenAI key (`model_may_have_come`), and, since an Ollama server can
// start or gain a model without a word to this application, at each look of the model watch,
// which runs every `model_watch` while documents wait and ends once a model is found.
//
// Lifetime: `create` returns the owner's share; the worker only holds a weak one between
// documents, so dropping the last share (the application drops it before its runtime stops)
// closes the queue and ends the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "db/knowledge_steps.h"
#include "db/knowledge_tree.h"
#include "db/trash.h"
#include "db/versions.h"
#include "knowledge/embedder.h"
#include "knowledge/extract.h"
#include "knowledge/fetch.h"
#include "knowledge/search.h"
#include "knowledge/types.h"
#include "models/agent.h"
#include "models/document.h"
#include "models/events.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "providers/registry.h"

namespace vortell::knowledge {

inline constexpr std::size_t kEmbedBatch = 16;

// What documents may take of the user's machine. Each refusal is the document's error, in the UI
// language, saying which limit and how much ("The document would make 285403 passages; the limit
// for one document is 20000."); it is recorded with the embedding model in use, so the document
// is not tried again at every start (re-indexing it by hand, or another model, tries again).
struct DocumentLimits {
    // The extracted text of one document, UTF-8 bytes (extract.h).
    std::size_t text_bytes = kMaxTextBytes;
    // Passages of one document: each is embedded (a request per 16) and held with its vector.
    std::size_t passages = 20'000;
    // The search index of every searchable document together (search.h's estimate): it stays in
    // memory between searches.
    std::uint64_t index_bytes = std::uint64_t{1} << 30;
};
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{50} << 20;      // 52,428,800, accepted
inline constexpr std::uint64_t kMaxMarkdownBytes = std::uint64_t{5} << 20;   // 5,242,880, accepted
inline constexpr std::string_view kEmbeddingChoiceKey = "knowledge.embedding_model";

struct ServiceOptions {
    db::DbPtr db;
    // The `documents` folder of the data folder: one stored file per document.
    std::filesystem::path documents;
    boost::asio::any_io_executor executor;          // the runtime
    boost::asio::thread_pool* blocking = nullptr;   // required
    // Sends one event to the window ("knowledge:progress", "data:changed"). Never fails.
    std::function<void(std::string_view name, json::Ordered payload)> emit;
    // The provider environment of this moment: the shared HTTP client, the vault (the OpenAI
    // key), the local model server's address, the test-only base addresses. None: the
    // application is shutting down (no download, no Ollama or OpenAI embedder).
    std::function<std::optional<providers::ProviderEnv>()> provider_env;
    // The local E5 embedder while its model is ready (see embedder.h). Empty: not available.
    LocalEmbedderSource local_embedder;
    ExtractOptions extract;  // its text limit is `limits.text_bytes`
    FetchOptions fetch;
    DocumentLimits limits;
    // The batches in which passages are written, deleted and loaded (db/knowledge_steps.h).
    db::knowledge_steps::BatchSizes batches;
    std::size_t load_page_rows = 512;
    // How long the Ollama server may take to say it is there.
    std::chrono::milliseconds ollama_probe{2000};
    // How often the model watch looks for an embedding model while documents wait for one (one
    // short request to the local server; the keyring is read only when that asks nothing of the
    // owner). Zero: no watch.
    std::chrono::milliseconds model_watch{30'000};
    // The clock of the model watch; null: the system clock.
    runtime::Clock* clock = nullptr;
    // [ms since the Unix epoch] Empty: the system clock. Tests move it for the version and
    // trash rules.
    std::function<std::int64_t()> now_ms;
};

// The file name's document kind: pdf, docx, txt/text, csv/tsv, md/markdown (the extension's
// ASCII letters in any case); anything else none.
std::optional<models::DocKind> kind_for(const std::filesystem::path& path);
// "{id}.{ext}" in `documents`: pdf, docx, txt, csv, md, html (a web page keeps no file).
std::filesystem::path copy_path(const std::filesystem::path& documents, const models::Document& doc);
// The message recorded and answered when no embedding model is usable (UI language).
AppError no_model_error();

class KnowledgeService : public std::enable_shared_from_this<KnowledgeService> {
public:
    static std::shared_ptr<KnowledgeService> create(ServiceOptions options);
    KnowledgeService(const KnowledgeService&) = delete;
    KnowledgeService& operator=(const KnowledgeService&) = delete;

    // ---- queue and indexing ---------------------------------------------------------------
    // Queues the document unless it is already waiting (a document being indexed is queued
    // again and indexed once more afterwards).
    void enqueue(const std::string& id);
    std::uint64_t generation(std::string_view id) const { return generations_.current(id); }
    // A writer replaces the document's text: older indexing runs drop their result.
    std::uint64_t bump_generation(std::string_view id) { return generations_.bump(id); }
    // Status error with `why` (kept in every UI language, see core/phrase.h), progress 0; records
    // `key` in the model map when given; emits.
    void fail(const std::string& id, const i18n::Phrase& why, const std::optional<std::string>& key);
    // Indexes one document to its end (the worker's step). Never fails.
    boost::asio::awaitable<void> process(std::string id);
    // The consistency check: queues every live document that is pending or processing, never
    // indexed by the embedder in use, or indexed by another. Never fails.
    boost::asio::awaitable<void> ensure_consistent();
    // `ensure_consistent` in a task of its own, then, when `announce`, "data:changed" for
    // documents.
    void ensure_consistent_later(bool announce);
    // A backup import replaced the database: the passages go, the check runs, the window hears.
    void after_import();
    // The local-models side changed the stored embedding choice or deleted the chosen model: the
    // documents are embedded again with the model now in use (searches already compare only
    // passages of that model, so the passages stay).
    void embedding_changed() { ensure_consistent_later(true); }
    // Something may have made an embedding model usable (another local server address, an OpenAI
    // key): the documents that wait for one are queued again when one is there now.
    void model_may_have_come() { ensure_consistent_later(true); }

    // Test hook: other limits for the documents indexed from now on.
    void test_set_limits(const DocumentLimits& limits);
    // Test hook: another interval for the model watches started from now on (zero: none), so a
    // test sees what other ways of a model's coming do by themselves.
    void test_set_model_watch(std::chrono::milliseconds every) { model_watch_ms_ = every.count(); }
    DocumentLimits limits() const;

    // ---- embedders ------------------------------------------------------------------------
    // The embedder in use, decided afresh at every call: the stored choice when usable, else the
    // first usable of the local model, the embedding models of a running Ollama server (bge-m3
    // first) and OpenAI (with a stored key). None: no model at all. Without `may_prompt`, the
    // OpenAI key is looked for only when reading it asks nothing of the owner (a look of the
    // model watch, which nobody asked for).
    boost::asio::awaitable<std::shared_ptr<Embedder>> embedder(bool may_prompt = true);

    // ---- model map, events, passages --------------------------------------------------------
    db::knowledge_steps::DocModels doc_models();
    void set_doc_model(std::string_view id, const std::optional<std::string>& key);
    void emit_progress(const std::string& id, models::DocStatus status, std::uint32_t chunks_done,
                       std::optional<std::string> error, float progress);
    // "data:changed" for documents (id or null) and for agents.
    void documents_changed(std::optional<std::string> id);
    void agents_changed();
    // Drops the passages; the next search loads them again.
    void invalidate();
    // The searchable passages, loaded on the blocking pool when nothing is cached, a page of
    // `load_page_rows` per hold of the database.
    boost::asio::awaitable<Result<std::shared_ptr<const PassageIndex>>> passages();
    // The plain text of a document that is not Markdown: its extracted sections (a web page: its
    // stored passages), trimmed and joined by blank lines.
    boost::asio::awaitable<Result<std::string>> extracted_text(models::Document doc);

    // ---- search -----------------------------------------------------------------------------
    // The best `limit` passages (at least one) for the question among `doc_ids` (none: every
    // usable document; an empty list: nothing). Errors: "provider" without a model,
    // "invalid_input" for a blank question, the database's and the embedder's errors.
    boost::asio::awaitable<Result<std::vector<models::SearchHit>>> search(std::string question,
                                                                         std::optional<std::vector<std::string>> doc_ids,
                                                                         std::size_t limit);

    // ---- intake -----------------------------------------------------------------------------
    std::filesystem::path copy_path(const models::Document& doc) const { return knowledge::copy_path(documents_, doc); }
    Result<void> live_folder(std::string_view id);
    // Every path is checked before anything is written; each accepted file becomes a document
    // (copied and queued, or in error when too large or not copied), in the order of `paths`.
    boost::asio::awaitable<Result<std::vector<models::Document>>> add_files(std::vector<std::string> paths,
                                                                            std::optional<std::string> folder_id);
    Result<models::Document> add_url(std::string url, std::optional<std::string> folder_id);

    // ---- tree and trash (database work plus the change events) ------------------------------
    Result<db::knowledge_steps::KnowledgeTree> tree();
    Result<db::knowledge::KnowledgeFolder> folder_create(std::string name, std::optional<std::string> parent_id);
    Result<void> folder_reorder(const std::vector<std::string>& ids);
    Result<void> move(const std::vector<db::knowledge::KnowledgeNodeRef>& nodes, std::optional<std::string> folder_id);
    Result<void> update(const db::knowledge::KnowledgeNodeRef& node, const db::knowledge::KnowledgeNodePatch& patch);
    Result<void> trash(const std::vector<db::knowledge::KnowledgeNodeRef>& nodes, db::knowledge::FolderDeleteMode mode);
    // The expired entries purged first (a failure of that is ignored).
    boost::asio::awaitable<Result<std::vector<db::knowledge::TrashItem>>> trash_list();
    // Restores, then runs the consistency check in the background.
    Result<void> restore(const std::vector<db::knowledge::KnowledgeNodeRef>& nodes);
    // Deletes trashed nodes for good, with their files and model entries, on the blocking pool:
    // the passages of the documents go first, in batches (each a short hold of the database),
    // then the rows in one transaction; afterwards the freed space goes back to the file system
    // in the background.
    boost::asio::awaitable<Result<void>> purge(std::vector<db::knowledge::KnowledgeNodeRef> nodes);
    boost::asio::awaitable<Result<void>> purge_all();
    // Purges the entries whose 30 days have passed; how many.
    boost::asio::awaitable<Result<std::size_t>> purge_expired();

    // ---- Markdown documents and versions ----------------------------------------------------
    // The text of the document's stored file; "" when it cannot be read.
    std::string md_text(const models::Document& doc) const;
    // Through "{id}.md.part", flushed, renamed; the file 0600 in a 0700 folder.
    Result<void> write_md(const models::Document& doc, std::string_view text) const;
    Result<models::Document> create_md(std::string name, std::optional<std::string> folder_id, std::string content);
    Result<models::Document> save_md(const std::string& id, std::string content, bool manual);
    boost::asio::awaitable<Result<DocContent>> content(std::string id);
    boost::asio::awaitable<Result<models::Document>> convert_md(std::string id);
    Result<models::Document> restore_version(const std::string& version_id);

    // ---- list, statistics, reindexing, name search ------------------------------------------
    boost::asio::awaitable<Result<KnowledgeStats>> stats();
    Result<models::Document> reindex(const std::string& id);
    // Documents whose name, tags or text hold the folded query, newest first; on the blocking
    // pool.
    boost::asio::awaitable<Result<std::vector<KnowledgeFindHit>>> find(std::string query);

    db::Db& db() const { return *db_; }
    const std::filesystem::path& documents() const { return documents_; }
    std::int64_t now_ms() const;

private:
    explicit KnowledgeService(ServiceOptions options);
    void start_worker(runtime::Receiver<std::string> rx);
    void mark_empty(const std::string& id, const std::optional<std::string>& key);
    // The document ends in error for want of an embedding model, and the model watch starts.
    void wait_for_model(const std::string& id, std::uint64_t generation);
    // Starts the model watch unless it runs (or `model_watch` is zero).
    void watch_for_model();
    // Whether a live document waits for a model: in error, with no model recorded for it.
    bool documents_wait();
    // Commits `step` when the run that started at `generation` is still current.
    void commit_current(const std::string& id, std::uint64_t generation, const std::function<void()>& step);
    std::optional<providers::ProviderEnv> env() const;
    // The blocking part of `purge`; the deleted documents.
    Result<std::vector<models::Document>> purge_now(const std::vector<db::knowledge::KnowledgeNodeRef>& nodes);
    void reclaim_space_later();
    // The search index's memory with `doc_id` replaced by passages of these sizes (search.h).
    Result<std::uint64_t> index_memory_with(const std::string& doc_id, std::uint64_t count,
                                            std::uint64_t embedding_bytes, std::uint64_t text_bytes);

    const ServiceOptions options_;
    const db::DbPtr db_;
    const std::filesystem::path documents_;
    runtime::Sender<std::string> queue_;

    std::mutex queued_mu_;
    std::set<std::string, std::less<>> queued_;  // GUARDED_BY(queued_mu_)

    db::knowledge_steps::DocGenerations generations_;

    mutable std::shared_mutex cache_mu_;
    std::shared_ptr<const PassageIndex> cache_;  // GUARDED_BY(cache_mu_)
    std::uint64_t cache_epoch_ = 0;              // GUARDED_BY(cache_mu_): bumped by invalidate

    // Held by a Markdown save from reading the document to its last write.
    std::mutex save_mu_;

    // The model watch runs (one at a time), every `model_watch_ms_`.
    std::atomic<bool> watching_{false};
    std::atomic<std::int64_t> model_watch_ms_;

    mutable std::mutex limits_mu_;
    DocumentLimits limits_;  // GUARDED_BY(limits_mu_)
};

}  // namespace vortell::knowledge
