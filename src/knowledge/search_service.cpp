// The document search over the service's passages (the scoring itself is search.cpp).
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/util.h"
#include "db/access.h"
#include "knowledge/service.h"
#include "knowledge/texts_impl.h"

namespace vortell::knowledge {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<models::SearchHit>>> KnowledgeService::search(
    std::string question, std::optional<std::vector<std::string>> doc_ids, std::size_t limit) {
    auto chosen = co_await embedder();
    if (!chosen) co_return vortell::fail(no_model_error());
    const std::string asked(util::trim(question));
    if (asked.empty()) co_return vortell::fail(AppError::invalid(texts::kWriteQuestion.str()));
    // An agent without documents searches nothing.
    if (doc_ids && doc_ids->empty()) co_return std::vector<models::SearchHit>{};
    const std::string key = chosen->key();
    const auto models = doc_models();

    auto loaded = co_await passages();
    if (!loaded) co_return vortell::fail(std::move(loaded).error());
    const std::shared_ptr<const PassageIndex> index = std::move(*loaded);

    auto tree = db_->with([](db::Conn& c) { return db::knowledge::AccessTree::load(c); });
    if (!tree) co_return vortell::fail(std::move(tree).error());
    std::unordered_map<std::string_view, const models::Document*> usable;
    for (const auto& d : tree->documents()) {
        if (tree->usable(d)) usable.emplace(d.id, &d);
    }
    std::unordered_set<std::string_view> only;
    if (doc_ids) only.insert(doc_ids->begin(), doc_ids->end());

    // Candidates: usable, asked for, and indexed by this very model.
    std::vector<std::uint32_t> candidates;
    candidates.reserve(index->size());
    for (const auto& run : index->runs()) {
        if (!usable.contains(run.doc_id)) continue;
        if (doc_ids && !only.contains(run.doc_id)) continue;
        const auto m = models.find(run.doc_id);
        if (m == models.end() || m->second != key) continue;
        for (std::uint32_t i = run.begin; i < run.end; ++i) candidates.push_back(i);
    }
    if (candidates.empty()) co_return std::vector<models::SearchHit>{};

    std::vector<std::string> one{asked};
    auto vectors = co_await chosen->embed(std::move(one), false);
    if (!vectors) co_return vortell::fail(std::move(vectors).error());
    const std::vector<float> q = vectors->empty() ? std::vector<float>{} : std::move(vectors->front());
    // Ranked here, not on the blocking pool: a search asked during a call must not queue behind
    // a document's extraction or a local model's work there. The ranking's long pass over the
    // vectors runs on threads of its own.
    const auto ranked = rank_candidates(*index, q, terms(asked), limit, candidates);

    std::vector<models::SearchHit> hits;
    hits.reserve(ranked.size());
    for (const auto& r : ranked) {
        const models::Chunk& c = index->passage(r.passage);
        const models::Document& d = *usable.at(c.doc_id);
        models::SearchHit h;
        h.doc_id = c.doc_id;
        h.doc_name = d.name;
        h.chunk_idx = c.idx;
        h.page = c.page;
        h.path = tree->doc_path(d);
        h.heading = c.heading;
        h.text = c.text;
        h.score = std::clamp(r.cosine, 0.0f, 1.0f);
        hits.push_back(std::move(h));
    }
    co_return hits;
}

}  // namespace vortell::knowledge
