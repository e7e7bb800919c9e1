// Statistics, re-indexing one document and the search by name, tag or text.
#include "core/utf8.h"
#include "core/util.h"
#include "db/documents.h"
#include "knowledge/service.h"
#include "knowledge/texts_impl.h"
#include "platform/runtime/blocking.h"

namespace vortell::knowledge {

namespace asio = boost::asio;
using models::DocStatus;

namespace {

// The characters of a UTF-8 text, each as its own byte range.
std::vector<std::string_view> scalars(std::string_view text) {
    // The views point into `text`, so they are valid only as long as the string behind it.
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto s = utf8::decode(text, at);
        out.push_back(text.substr(at, s.size));
        at += s.size;
    }
    return out;
}

// The passage around a match at character `f` (of `c` characters) of the folded text: the
// unfolded characters when folding kept their number, else the folded ones.
std::string snippet(std::string_view text, std::string_view folded, std::size_t f, std::size_t c) {
    // `f` was counted in the folded text. When both texts have the same number of characters, it
    // is taken to point at the same place in the original, which is nicer to show. With differing
    // counts only the folded characters fit the index.
    const auto original = scalars(text);
    const auto folded_chars = scalars(folded);
    const auto& chars = original.size() == folded_chars.size() ? original : folded_chars;
    const std::size_t n = chars.size();
    // Up to 50 characters before the match and 70 after it: with f = 80 and c = 5 the window is
    // characters 30 to 154, cut at `n`. The test on `f` comes first because the subtraction is
    // unsigned and would wrap for a match near the start.
    const std::size_t from = f > 50 ? f - 50 : 0;
    const std::size_t to = std::min(n, f + c + 70);
    std::string window;
    for (std::size_t i = from; i < to; ++i) window += chars[i];
    std::string out;
    bool space = false;
    // Runs of white space, line breaks included, become one space. A space is written only when
    // another character follows and something precedes it, so the passage has none at either end.
    for (const auto ch : scalars(window)) {
        if (utf8::is_white_space(utf8::decode(ch, 0).value)) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += ch;
    }
    // A mark appears only on a side where text was left out: at f = 50 the window starts at
    // character 0 and gets none.
    if (f > 50) out = "…" + out;
    if (f + c + 70 < n) out += "…";
    return out;
}

bool has_text(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

asio::awaitable<Result<KnowledgeStats>> KnowledgeService::stats() {
    // Having no embedder is no error here: the model label stays unset and the other figures are
    // still gathered.
    auto chosen = co_await embedder();
    auto docs = db_->with([](db::Conn& c) { return db::documents::list(c); });
    if (!docs) co_return vortell::fail(std::move(docs).error());
    KnowledgeStats out;
    if (chosen) out.embedding_model = chosen->label();
    auto storage = db::knowledge_steps::storage_bytes(*db_);
    if (!storage) co_return vortell::fail(std::move(storage).error());
    out.storage_bytes = *storage;
    out.documents = static_cast<std::uint32_t>(docs->size());
    for (const auto& d : *docs) {
        // `documents` counts the whole list, but chunks count only for documents whose indexing is
        // complete.
        if (d.status == DocStatus::indexed) out.chunks += d.chunk_count;
    }
    co_return out;
}

Result<models::Document> KnowledgeService::reindex(const std::string& id) {
    const auto doc = VT_TRY(db_->with([&](db::Conn& c) { return db::documents::get(c, id); }));
    if (doc.deleted_at) return vortell::fail(AppError::invalid(texts::kInTrashRestoreFirst.str()));
    // The pending status is stored before the document is queued; the other way round, this write
    // could overwrite a status set by the queued work.
    VT_CHECK(db_->with([&](db::Conn& c) { return db::documents::set_status(c, id, DocStatus::pending, 0.0f, std::nullopt); }));
    emit_progress(id, DocStatus::pending, 0, std::nullopt, 0.0f);
    enqueue(id);
    documents_changed(id);
    // Read again because `doc` was fetched before the status changed.
    return db_->with([&](db::Conn& c) { return db::documents::get(c, id); });
}

asio::awaitable<Result<std::vector<KnowledgeFindHit>>> KnowledgeService::find(std::string query) {
    // The work runs on the blocking pool, so it owns the query and holds a shared pointer that
    // keeps the service alive until it ends.
    auto work = [self = shared_from_this(), query = std::move(query)]() -> Result<std::vector<KnowledgeFindHit>> {
        // Query, names, tags and texts all go through the same fold, so they compare alike. A
        // blank query returns no hits; otherwise the empty needle would match every document.
        const std::string q = util::ro_fold(util::trim(query));
        std::vector<KnowledgeFindHit> out;
        if (q.empty()) return out;
        const auto docs = VT_TRY(self->db_->with([](db::Conn& c) { return db::documents::list(c); }));
        const auto texts = VT_TRY(db::knowledge_steps::document_texts(*self->db_));
        for (const auto& d : docs) {
            bool named = has_text(util::ro_fold(d.name), q);
            for (std::size_t t = 0; !named && t < d.tags.size(); ++t) named = has_text(util::ro_fold(d.tags[t]), q);
            // A match in the name or a tag settles it: the hit has no snippet and the text isn't
            // searched.
            if (named) {
                out.push_back(KnowledgeFindHit{d.id, true, std::nullopt});
                continue;
            }
            std::string text;
            if (d.kind == models::DocKind::md) {
                text = self->md_text(d);
            } else if (const auto it = texts.find(d.id); it != texts.end()) {
                // A document without an entry keeps an empty text, which can't contain the
                // non-empty query, so it is passed over.
                text = it->second;
            }
            const std::string folded = util::ro_fold(text);
            const auto at = folded.find(q);
            if (at == std::string::npos) continue;
            // `find` gives a byte offset while `snippet` counts characters: a match at byte 12
            // preceded by two 2-byte characters is at character 10.
            const std::size_t f = utf8::scalar_count(std::string_view(folded).substr(0, at));
            out.push_back(KnowledgeFindHit{d.id, false, snippet(text, folded, f, utf8::scalar_count(q))});
        }
        return out;
    };
    auto done = co_await runtime::spawn_blocking(*options_.blocking, std::move(work));
    // This is a failure of running the work itself; errors returned by the search are inside
    // `*done` and pass through below.
    if (!done) co_return vortell::fail(AppError::make(ErrorCode::internal, fmt::format("căutare: {}", done.error().message)));
    co_return std::move(*done);
}

}  // namespace vortell::knowledge
