// Indexing one document (the worker's step) and the plain text of a document for the viewer.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/i18n.h"
#include "core/util.h"
#include "db/documents.h"
#include "knowledge/chunk.h"
#include "knowledge/log_impl.h"
#include "knowledge/markdown.h"
#include "knowledge/service.h"
#include "knowledge/texts_impl.h"
#include "platform/runtime/blocking.h"

namespace vortell::knowledge {

namespace asio = boost::asio;
using models::DocKind;
using models::DocStatus;

namespace {

// Reads in binary mode, so the bytes come back unchanged. A failure to open carries the system's
// message; an error in the middle of reading carries the fixed word "read".
Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in) {
        // errno is picked up before any other call can overwrite it.
        ec = std::error_code(errno, std::generic_category());
        return vortell::fail(AppError::make(ErrorCode::io, i18n::Phrase(texts::kFileUnreadable, ec.message())));
    }
    std::ostringstream s;
    // For an empty file this inserts nothing and sets the fail bit on `s`, not on `in`; the check
    // below looks at `in` alone, so an empty file gives an empty string and no error.
    s << in.rdbuf();
    if (in.bad()) return vortell::fail(AppError::make(ErrorCode::io, i18n::Phrase(texts::kFileUnreadable, "read")));
    return std::move(s).str();
}

// For a job the blocking pool could not carry through, as opposed to an error the job itself
// returned.
AppError blocking_failed(const runtime::Error& e) {
    return AppError::internal(e.message);
}

// Sections to passages, by the document's kind.
std::vector<ChunkText> cut(DocKind kind, const std::vector<Section>& sections) {
    // Markdown has a chunker of its own that takes plain text, so each section is cut by itself
    // and the passages are joined in section order. The other kinds hand over their sections
    // whole.
    if (kind != DocKind::md) return chunk_sections(sections);
    std::vector<ChunkText> out;
    for (const auto& s : sections) {
        auto part = chunk_markdown_doc(s.text);
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

// The text the vector is made from: heading "Tarife" with text "10 lei" is embedded as
// "Tarife\n\n10 lei". The stored passage keeps the two apart, so the heading influences the search
// without being repeated in the text.
std::string embed_text(const ChunkText& c) {
    if (c.heading && !c.heading->empty()) return *c.heading + "\n\n" + c.text;
    return c.text;
}

}  // namespace

asio::awaitable<void> KnowledgeService::process(std::string id) {
    // Taken before the document is read: a save that lands at any later point makes this number
    // old, and the commits below, which are given it, can tell that they hold an older text.
    const std::uint64_t gen = generation(id);
    auto read = db_->with([&](db::Conn& c) { return db::documents::get(c, id); });
    if (!read) co_return;
    const models::Document doc = std::move(*read);

    (void)db_->with([&](db::Conn& c) { return db::documents::set_status(c, id, DocStatus::processing, 0.02f, std::nullopt); });
    emit_progress(id, DocStatus::processing, 0, std::nullopt, 0.02f);
    documents_changed(id);

    auto chosen = co_await embedder();
    // Stays empty when no model is chosen. Files are still extracted in that case, so an
    // unreadable or empty one is reported before the document waits for a model.
    const std::optional<std::string> key = chosen ? std::optional<std::string>(chosen->key()) : std::nullopt;
    const DocumentLimits limits = this->limits();
    ExtractOptions extract = options_.extract;
    extract.max_text_bytes = limits.text_bytes;
    // Failures go through the generation check too, so an outdated run does not put its error over
    // a newer text. The key decides what follows: with it the failure stands for this model,
    // without it the document is left open to another try.
    auto fail_current = [&](const i18n::Phrase& why, const std::optional<std::string>& with_key) {
        commit_current(id, gen, [&] { fail(id, why, with_key); });
    };

    // A page is not fetched while nothing could embed it.
    if (doc.kind == DocKind::url && !chosen) {
        wait_for_model(id, gen);
        co_return;
    }

    // Extraction and cutting into passages, off the runtime's threads.
    Result<std::vector<ChunkText>> cut_up = std::vector<ChunkText>{};
    if (doc.kind == DocKind::url) {
        auto environment = env();
        // Preset to a network error, so a missing environment ends like an unreachable page:
        // failed without a key, and tried again.
        Result<FetchedPage> page = vortell::fail(AppError::make(ErrorCode::network, i18n::Phrase(texts::kPageUnreachable)));
        if (environment) page = co_await fetch_page(environment->client, doc.source, options_.fetch);
        if (!page) {
            // A network failure is tried again at the next start; a page that timed out would
            // only time out again, at every start and every import: it waits for a re-index.
            const bool transient = page.error().code == ErrorCode::network;
            fail_current(page.error().said(), transient ? std::nullopt : key);
            co_return;
        }
        // The job owns the page and the options, since it runs on another thread.
        auto work = [page = std::move(*page), extract]() -> Result<std::vector<ChunkText>> {
            auto sections = VT_TRY(extract_bytes(page.kind, page.body, page.charset, extract));
            return cut(DocKind::url, sections);
        };
        auto done = co_await runtime::spawn_blocking(*options_.blocking, std::move(work));
        // Two layers of failure become one: the outer result is the pool's, the inner one the
        // extraction's.
        cut_up = done ? std::move(*done) : Result<std::vector<ChunkText>>(vortell::fail(blocking_failed(done.error())));
    } else {
        auto work = [kind = doc.kind, path = copy_path(doc), extract]() -> Result<std::vector<ChunkText>> {
            if (kind == DocKind::md) {
                auto bytes = VT_TRY(read_whole(path));
                std::string text = decode_text(bytes);
                // Measured in bytes after decoding; a text exactly at the limit passes.
                if (text.size() > extract.max_text_bytes) return vortell::fail(text_too_large(text.size(), extract.max_text_bytes));
                return cut(kind, {Section{std::move(text), std::nullopt}});
            }
            auto sections = VT_TRY(extract_file(kind, path, extract));
            return cut(kind, sections);
        };
        auto done = co_await runtime::spawn_blocking(*options_.blocking, std::move(work));
        cut_up = done ? std::move(*done) : Result<std::vector<ChunkText>>(vortell::fail(blocking_failed(done.error())));
    }
    if (!cut_up) {
        fail_current(cut_up.error().said(), key);
        co_return;
    }
    (void)db_->with([&](db::Conn& c) { return db::documents::set_status(c, id, DocStatus::processing, 0.1f, std::nullopt); });
    emit_progress(id, DocStatus::processing, 0, std::nullopt, 0.1f);

    // A reference into `cut_up`, which must stay unmoved until the last batch is built.
    const std::vector<ChunkText>& pieces = *cut_up;
    if (pieces.empty()) {
        // A page without text is a failure, while an empty file is a valid document that is marked
        // empty.
        if (doc.kind == DocKind::url) {
            fail_current(no_page_text(), key);
        } else {
            // Earlier passages of a large document go in batches before the one short commit.
            auto drop = [db = db_, id, batches = options_.batches] { return db::knowledge_steps::drop_chunks(*db, id, batches); };
            auto dropped = co_await runtime::spawn_blocking(*options_.blocking, std::move(drop));
            // A failed drop is logged and the document is still marked empty.
            if (dropped && !*dropped) logger().warn("cunoștințe: {}", dropped->error().message);
            commit_current(id, gen, [&] { mark_empty(id, key); });
        }
        co_return;
    }
    if (!chosen) {
        wait_for_model(id, gen);
        co_return;
    }
    // Checked before the first batch, so a document with too many passages costs no embedding.
    if (pieces.size() > limits.passages) {
        fail_current(i18n::Phrase(texts::kTooManyPassages, pieces.size(), limits.passages), key);
        co_return;
    }
    std::uint64_t text_total = 0;
    for (const auto& p : pieces) text_total += p.text.size() + (p.heading ? p.heading->size() : 0);

    std::vector<models::Chunk> chunks;
    chunks.reserve(pieces.size());
    const std::size_t total = pieces.size();
    // With 70 passages and a batch of 32, the ranges would be 0 to 32, 32 to 64 and 64 to 70.
    for (std::size_t start = 0; start < total; start += kEmbedBatch) {
        const std::size_t end = std::min(total, start + kEmbedBatch);
        std::vector<std::string> batch;
        batch.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) batch.push_back(embed_text(pieces[i]));
        auto vectors = co_await chosen->embed(std::move(batch), true);
        if (!vectors) {
            // One failed batch fails the whole document. Nothing is half written, because the new
            // passages stay in memory until the commit.
            fail_current(i18n::Phrase(texts::kEmbeddingFailed, chosen->label(), vectors.error().said()), std::nullopt);
            co_return;
        }
        if (start == 0 && !vectors->empty()) {
            // The first vectors tell their length: the whole document's share of the search
            // index is known before the rest is embedded.
            const std::uint64_t vector_bytes = vectors->front().size() * sizeof(float);
            // Vectors of 768 floats take 3072 bytes each, so 1000 passages count as 3,072,000
            // bytes, plus their text and headings. If the estimate itself fails, indexing goes on
            // with a warning.
            auto needed = index_memory_with(id, total, vector_bytes * total, text_total);
            if (needed && *needed > limits.index_bytes) {
                fail_current(i18n::Phrase(texts::kIndexTooLarge, mb(*needed), mb(limits.index_bytes)), key);
                co_return;
            }
            if (!needed) logger().warn("cunoștințe: {}", needed.error().message);
        }
        for (std::size_t i = start; i < end; ++i) {
            models::Chunk c;
            c.doc_id = id;
            c.idx = static_cast<std::uint32_t>(chunks.size());
            c.page = pieces[i].page;
            c.text = pieces[i].text;
            c.heading = pieces[i].heading;
            // `i - start` turns the place in the document into the place in the batch: with start
            // 32, passage 40 takes vector 8.
            c.embedding = std::move((*vectors)[i - start]);
            chunks.push_back(std::move(c));
        }
        const auto done = static_cast<std::uint32_t>(chunks.size());
        // Embedding covers the span from 0.1 to 0.98: 50 of 200 passages give 0.1 + 0.22 = 0.32.
        // The value 1.0 is sent only after the commit.
        const float progress = 0.1f + static_cast<float>(done) * 0.88f / static_cast<float>(total);
        (void)db_->with([&](db::Conn& c) { return db::documents::set_status(c, id, DocStatus::processing, progress, std::nullopt); });
        emit_progress(id, DocStatus::processing, done, std::nullopt, progress);
    }

    auto again = db_->with([&](db::Conn& c) { return db::documents::get(c, id); });
    if (!again) co_return;  // deleted meanwhile: the passages are dropped without a word

    // A large document is written in many batches: on the blocking pool, never on a runtime
    // thread that calls and commands need.
    auto store = [self = shared_from_this(), id, gen, key, &chunks] {
        return db::knowledge_steps::commit_chunks(*self->db_, self->generations_, id, gen, chunks, key,
                                                  self->options_.batches);
    };
    // The job borrows `chunks` by reference, so the vector must stay untouched in this coroutine
    // until the job has ended.
    auto ran = co_await runtime::spawn_blocking(*options_.blocking, std::move(store));
    Result<bool> stored = ran ? std::move(*ran) : Result<bool>(vortell::fail(AppError::internal(ran.error().message)));
    if (stored && !*stored) co_return;  // an older text: a newer save queued the document again
    if (!stored) {
        fail_current(stored.error().said(), std::nullopt);
        co_return;
    }
    // Reached only with the passages stored, so whoever reacts to these notices finds the new
    // ones.
    invalidate();
    emit_progress(id, DocStatus::indexed, static_cast<std::uint32_t>(chunks.size()), std::nullopt, 1.0f);
    documents_changed(id);
    logger().info("cunoștințe: „{}” indexat ({} fragmente, {})", again->name, chunks.size(), chosen->label());
}

// A web page is shown from its stored passages, without fetching it again, so it must have been
// indexed. Other kinds are extracted afresh from the file copy and need no index.
asio::awaitable<Result<std::string>> KnowledgeService::extracted_text(models::Document doc) {
    if (doc.kind == DocKind::url) {
        const std::vector<std::string> only{doc.id};
        auto chunks = db_->with([&](db::Conn& c) { return db::documents::chunks(c, only); });
        if (!chunks) co_return vortell::fail(std::move(chunks).error());
        if (chunks->empty()) co_return vortell::fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(texts::kPageNotIndexed)));
        std::string out;
        for (const auto& c : *chunks) {
            if (!out.empty()) out += "\n\n";
            out += c.text;
        }
        co_return out;
    }
    const auto path = copy_path(doc);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(path, ec)) co_return vortell::fail(AppError::not_found(i18n::Phrase(texts::kFileCopySubject)));
    ExtractOptions extract = options_.extract;
    // The same cap as in indexing, read anew at each call.
    extract.max_text_bytes = limits().text_bytes;
    auto work = [kind = doc.kind, path, extract]() { return extract_file(kind, path, extract); };
    auto done = co_await runtime::spawn_blocking(*options_.blocking, std::move(work));
    if (!done) co_return vortell::fail(blocking_failed(done.error()));
    if (!*done) co_return vortell::fail(std::move(*done).error());
    std::string out;
    for (const auto& s : **done) {
        // A view into the section, which `done` keeps alive during the loop. Blank sections are
        // skipped, so they leave no doubled separators.
        const std::string_view t = util::trim(s.text);
        if (t.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += t;
    }
    co_return out;
}

}  // namespace vortell::knowledge
