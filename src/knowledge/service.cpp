// The service's core: creation and the worker, the queue, generations and outcomes, the model
// map, events, the passage cache, the consistency check and the choice of the embedder.
#include "knowledge/service.h"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "db/documents.h"
#include "db/settings.h"
#include "knowledge/files_impl.h"
#include "knowledge/log_impl.h"
#include "knowledge/texts_impl.h"
#include "platform/runtime/blocking.h"
#include "secrets/accounts.h"

namespace vortell::knowledge {

namespace asio = boost::asio;
using models::DocStatus;

AppError no_model_error() { return AppError::make(ErrorCode::provider, i18n::Phrase(texts::kNoModel)); }

std::shared_ptr<KnowledgeService> KnowledgeService::create(ServiceOptions options) {
    // What copies of a stopped run left half written goes before any copy runs again.
    if (const auto removed = files::remove_leftovers(options.documents); removed > 0) {
        logger().info("cunoștințe: {} copii neterminate rămase din rularea trecută au fost șterse", removed);
    }
    auto [tx, rx] = runtime::channel<std::string>(options.executor);
    std::shared_ptr<KnowledgeService> service(new KnowledgeService(std::move(options)));
    service->queue_ = std::move(tx);
    service->start_worker(std::move(rx));
    return service;
}

KnowledgeService::KnowledgeService(ServiceOptions options)
    : options_(std::move(options)),
      db_(options_.db),
      documents_(options_.documents),
      model_watch_ms_(options_.model_watch.count()),
      limits_(options_.limits) {}

void KnowledgeService::test_set_limits(const DocumentLimits& limits) {
    std::lock_guard lk(limits_mu_);
    limits_ = limits;
}

DocumentLimits KnowledgeService::limits() const {
    std::lock_guard lk(limits_mu_);
    return limits_;
}

Result<std::uint64_t> KnowledgeService::index_memory_with(const std::string& doc_id, std::uint64_t count,
                                                          std::uint64_t embedding_bytes, std::uint64_t text_bytes) {
    // What the index loads (db/documents.h `chunks`): live documents indexed, or being indexed
    // again with passages, other than this one. One short read per document.
    const auto docs = VT_TRY(db_->with([](db::Conn& c) { return db::documents::list(c); }));
    std::uint64_t total = index_memory_estimate(count, embedding_bytes, text_bytes);
    for (const auto& d : docs) {
        if (d.id == doc_id || d.chunk_count == 0) continue;
        if (d.status != DocStatus::indexed && d.status != DocStatus::pending && d.status != DocStatus::processing) continue;
        const auto sizes = VT_TRY(db_->with([&](db::Conn& c) { return db::documents::passage_sizes(c, d.id); }));
        total += index_memory_estimate(sizes.count, sizes.embedding_bytes, sizes.text_bytes);
    }
    return total;
}

std::int64_t KnowledgeService::now_ms() const { return options_.now_ms ? options_.now_ms() : util::now_ms(); }

std::optional<providers::ProviderEnv> KnowledgeService::env() const {
    return options_.provider_env ? options_.provider_env() : std::nullopt;
}

// One document at a time, in queue order. Between documents the worker holds only a weak share,
// so the service ends when its owners let go (the queue then closes and the loop stops).
void KnowledgeService::start_worker(runtime::Receiver<std::string> rx) {
    std::weak_ptr<KnowledgeService> weak = shared_from_this();
    auto loop = [](std::weak_ptr<KnowledgeService> weak, runtime::Receiver<std::string> rx) -> asio::awaitable<void> {
        for (;;) {
            auto id = co_await rx.receive();
            if (!id) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            {
                std::lock_guard lk(self->queued_mu_);
                self->queued_.erase(*id);
            }
            try {
                co_await self->process(std::move(*id));
            } catch (const std::exception& e) {
                logger().error("cunoștințe: indexarea s-a oprit cu o excepție: {}", e.what());
            }
        }
    };
    asio::co_spawn(options_.executor, loop(std::move(weak), std::move(rx)), asio::detached);
}

void KnowledgeService::enqueue(const std::string& id) {
    {
        std::lock_guard lk(queued_mu_);
        if (!queued_.insert(id).second) return;
    }
    if (!queue_.send(id)) {
        std::lock_guard lk(queued_mu_);
        queued_.erase(id);
    }
}

void KnowledgeService::commit_current(const std::string& id, std::uint64_t generation,
                                      const std::function<void()>& step) {
    (void)generations_.commit_if_current(id, generation, [&]() -> Result<void> {
        step();
        return {};
    });
}

void KnowledgeService::fail(const std::string& id, const i18n::Phrase& why, const std::optional<std::string>& key) {
    // Kept as what it says, so the row reads in the UI language of whoever looks at it later.
    auto written = db_->with([&](db::Conn& c) {
        return db::documents::set_status(c, id, DocStatus::error, 0.0f, why.stored());
    });
    if (!written) logger().warn("cunoștințe: {}", written.error().message);
    if (key) set_doc_model(id, key);
    // A document in error is not searchable (the index loads indexed documents only): passages a
    // loaded index still holds of it go with the index.
    invalidate();
    emit_progress(id, DocStatus::error, 0, why.str(), 0.0f);
    documents_changed(id);
}

void KnowledgeService::wait_for_model(const std::string& id, std::uint64_t generation) {
    // No key: the consistency check queues the document again as soon as any model is in use.
    commit_current(id, generation, [&] { fail(id, no_model_error().said(), std::nullopt); });
    watch_for_model();
}

bool KnowledgeService::documents_wait() {
    auto docs = db_->with([](db::Conn& c) { return db::documents::list(c); });
    if (!docs) return true;  // unknown: look again at the next turn
    const auto recorded = doc_models();
    return std::any_of(docs->begin(), docs->end(),
                       [&](const auto& d) { return d.status == DocStatus::error && !recorded.contains(d.id); });
}

void KnowledgeService::watch_for_model() {
    const std::chrono::milliseconds every(model_watch_ms_.load());
    if (every.count() <= 0 || watching_.exchange(true)) return;
    // Like the worker, the watch holds only a weak share while it waits.
    auto loop = [](std::weak_ptr<KnowledgeService> weak, runtime::Clock& clock,
                   std::chrono::milliseconds every) -> asio::awaitable<void> {
        for (;;) {
            co_await clock.sleep_for(every);
            auto self = weak.lock();
            if (!self) co_return;
            if (!self->documents_wait()) break;
            auto chosen = co_await self->embedder(false);
            if (!chosen) continue;
            logger().info("cunoștințe: a apărut un model de embeddings ({}); documentele care îl așteptau se reindexează",
                          chosen->label());
            self->watching_ = false;
            co_await self->ensure_consistent();
            self->documents_changed(std::nullopt);
            co_return;
        }
        if (auto self = weak.lock()) {
            self->watching_ = false;
            // A document that failed between the last look and now found the watch still running.
            if (self->documents_wait()) self->watch_for_model();
        }
    };
    runtime::Clock& clock = options_.clock ? *options_.clock : runtime::system_clock();
    asio::co_spawn(options_.executor, loop(weak_from_this(), clock, every),
                   [weak = weak_from_this()](std::exception_ptr e) {
                       if (!e) return;
                       logger().error("cunoștințe: căutarea unui model de embeddings s-a oprit: {}", exception_text(e));
                       if (auto self = weak.lock()) self->watching_ = false;
                   });
}

void KnowledgeService::mark_empty(const std::string& id, const std::optional<std::string>& key) {
    auto written = db_->with([&](db::Conn& c) { return db::documents::mark_empty(c, id); });
    if (!written) {
        logger().warn("cunoștințe: {}", written.error().message);
        return;
    }
    if (key) set_doc_model(id, key);
    invalidate();
    emit_progress(id, DocStatus::empty, 0, std::nullopt, 1.0f);
    documents_changed(id);
}

db::knowledge_steps::DocModels KnowledgeService::doc_models() {
    auto models = db::knowledge_steps::doc_models(*db_);
    return models ? std::move(*models) : db::knowledge_steps::DocModels{};
}

void KnowledgeService::set_doc_model(std::string_view id, const std::optional<std::string>& key) {
    auto written = db::knowledge_steps::set_doc_model(*db_, id, key);
    if (!written) logger().warn("cunoștințe: {}", written.error().message);
}

void KnowledgeService::emit_progress(const std::string& id, DocStatus status, std::uint32_t chunks_done,
                                     std::optional<std::string> error, float progress) {
    if (!options_.emit) return;
    KnowledgeProgressEvent event{id, status, progress, chunks_done, std::move(error)};
    try {
        options_.emit(KnowledgeProgressEvent::kName, json::to_ordered(event));
    } catch (const std::exception& e) {
        logger().warn("eveniment {}: {}", KnowledgeProgressEvent::kName, e.what());
    }
}

namespace {

void emit_changed(const ServiceOptions& options, models::DataEntity entity, std::optional<std::string> id) {
    if (!options.emit) return;
    try {
        options.emit("data:changed", json::to_ordered(models::DataChangedEvent{entity, std::move(id)}));
    } catch (const std::exception& e) {
        logger().warn("eveniment data:changed: {}", e.what());
    }
}

}  // namespace

void KnowledgeService::documents_changed(std::optional<std::string> id) {
    emit_changed(options_, models::DataEntity::documents, std::move(id));
}

void KnowledgeService::agents_changed() { emit_changed(options_, models::DataEntity::agents, std::nullopt); }

void KnowledgeService::invalidate() {
    std::unique_lock lk(cache_mu_);
    cache_.reset();
    ++cache_epoch_;
}

asio::awaitable<Result<std::shared_ptr<const PassageIndex>>> KnowledgeService::passages() {
    std::uint64_t epoch = 0;
    {
        std::shared_lock lk(cache_mu_);
        if (cache_) co_return cache_;
        epoch = cache_epoch_;
    }
    // Page by page, each a short hold of the database, each page's vectors packed as it comes.
    auto load = [db = db_, rows = std::max<std::size_t>(options_.load_page_rows, 1)]() -> Result<std::shared_ptr<const PassageIndex>> {
        auto index = std::make_shared<PassageIndex>();
        std::optional<db::documents::ChunkKey> after;
        for (;;) {
            auto page = VT_TRY(db->with([&](db::Conn& c) { return db::documents::chunks_page(c, after, rows); }));
            const bool last = page.size() < rows;
            if (!page.empty()) after = db::documents::ChunkKey{page.back().doc_id, page.back().idx};
            index->add(std::move(page));
            if (last) break;
        }
        return std::shared_ptr<const PassageIndex>(std::move(index));
    };
    auto loaded = co_await runtime::spawn_blocking(*options_.blocking, std::move(load));
    if (!loaded) co_return vortell::fail(AppError::internal(loaded.error().message));
    if (!*loaded) co_return vortell::fail(std::move(*loaded).error());
    std::shared_ptr<const PassageIndex> index = std::move(**loaded);
    {
        // A list loaded while something changed the passages is handed to this search only.
        std::unique_lock lk(cache_mu_);
        if (cache_epoch_ == epoch) cache_ = index;
    }
    co_return index;
}

asio::awaitable<void> KnowledgeService::ensure_consistent() {
    auto docs = db_->with([](db::Conn& c) { return db::documents::list(c); });
    // Without documents there is nothing to check, and choosing an embedder would read the
    // keyring at every start (a locked keyring then asks for its password before any use).
    if (!docs || docs->empty()) co_return;
    auto chosen = co_await embedder();
    const std::optional<std::string> key = chosen ? std::optional<std::string>(chosen->key()) : std::nullopt;
    const auto models = doc_models();
    const std::size_t max_passages = limits().passages;
    // Documents that failed for want of a model before this start still wait for one.
    if (!key && std::any_of(docs->begin(), docs->end(), [&](const auto& d) {
            return d.status == DocStatus::error && !models.contains(d.id);
        })) {
        watch_for_model();
    }
    for (const auto& d : *docs) {
        const bool unfinished = d.status == DocStatus::pending || d.status == DocStatus::processing;
        // Indexed before the passage limit existed: indexed again, it is refused with its message
        // and its passages leave the search index.
        const bool over_limit = d.status == DocStatus::indexed && d.chunk_count > max_passages;
        bool queue = unfinished || over_limit;
        if (key) {
            const auto it = models.find(d.id);
            queue = queue || it == models.end() || it->second != *key;
        }
        if (queue) enqueue(d.id);
    }
}

void KnowledgeService::ensure_consistent_later(bool announce) {
    auto task = [](std::shared_ptr<KnowledgeService> self, bool announce) -> asio::awaitable<void> {
        co_await self->ensure_consistent();
        if (announce) self->documents_changed(std::nullopt);
    };
    asio::co_spawn(options_.executor, task(shared_from_this(), announce), [](std::exception_ptr e) {
        if (e) logger().error("cunoștințe: verificarea documentelor a eșuat: {}", exception_text(e));
    });
}

void KnowledgeService::after_import() {
    invalidate();
    ensure_consistent_later(true);
}

// ---- the embedder in use --------------------------------------------------------------------

asio::awaitable<std::shared_ptr<Embedder>> KnowledgeService::embedder(bool may_prompt) {
    auto stored = db_->with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, kEmbeddingChoiceKey); });
    const std::optional<std::string> choice = stored ? *stored : std::nullopt;
    auto local = options_.local_embedder ? options_.local_embedder() : nullptr;
    if (local && (!choice || *choice == kLocalE5Key)) co_return local;

    const auto environment = env();
    auto openai = [&]() -> std::shared_ptr<Embedder> {
        if (!environment) return nullptr;
        if (!may_prompt && environment->secrets.would_prompt(secrets::provider_account("openai"))) return nullptr;
        auto endpoint = environment->openai_endpoint("openai");
        if (!endpoint) return nullptr;
        return openai_embedder(std::move(*endpoint));
    };
    // A chosen OpenAI model that is usable wins whatever else runs: no need to ask Ollama.
    if (choice && choice->starts_with("openai:")) {
        if (auto o = openai(); o && o->key() == *choice) co_return o;
    }

    std::vector<std::shared_ptr<Embedder>> candidates;
    if (local) candidates.push_back(local);
    if (environment) {
        auto base = co_await ollama::find(environment->client, environment->local_llm_endpoint, options_.ollama_probe);
        if (base) {
            auto listed = co_await ollama::tags(environment->client, *base);
            if (listed) {
                std::vector<ollama::OllamaModel> models;
                for (auto& m : *listed) {
                    if (m.is_embedding()) models.push_back(std::move(m));
                }
                std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) {
                    return a.name.starts_with("bge-m3") && !b.name.starts_with("bge-m3");
                });
                for (auto& m : models) candidates.push_back(ollama_embedder(environment->client, *base, m.name));
            }
        }
    }
    if (auto o = openai()) candidates.push_back(std::move(o));
    if (candidates.empty()) co_return nullptr;
    if (choice) {
        for (auto& c : candidates) {
            if (c->key() == *choice) co_return c;
        }
    }
    co_return candidates.front();
}

}  // namespace vortell::knowledge
