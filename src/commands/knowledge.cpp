/*
 * Connects the knowledge service to the rest of the application. Registration creates the service
 * in the application state, adds a settings listener and an engine hook, then binds command names
 * to small handlers that forward to the service or, in a few cases, straight to the database.
 * Start-up later gives the engine a search adapter over that same service, then purges expired
 * trash and runs the consistency check. Two adapters translate between neighbouring interfaces:
 * search hits on their way to the engine, and the E5 embedder on its way to the service.
 * Registration has to come before start-up, which returns at once when the state holds no service.
 */
#include "commands/knowledge.h"
#include "commands/local_models.h"

#include <algorithm>

#include "app/args.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "core/path_text.h"
#include "db/access.h"
#include "db/agents.h"
#include "db/documents.h"
#include "db/versions.h"
#include "engine/context.h"
#include "knowledge/agent_block.h"
#include "platform/runtime/clock.h"

namespace vortell::commands {

namespace {

namespace asio = boost::asio;
namespace dk = db::knowledge;
using app::arg;
using app::CommandContext;
using app::typed;
using knowledge::KnowledgeService;
using models::Document;

// How often the start's knowledge task looks whether a full data disk has room again (as often as
// the database looks).
constexpr std::chrono::seconds kRoomWait{2};

// The service made at registration; it lives as long as the runtime services.
Result<std::shared_ptr<KnowledgeService>> service_of(app::AppState& state) {
    // A handler that runs without a service answers with an internal error instead of
    // dereferencing a null pointer, so handlers that need the service go through here rather than
    // reading the state themselves.
    if (!state.knowledge) return fail(AppError::internal("knowledge service missing"));
    // Returns a copy of the pointer, so the caller holds its own share of the service for as long
    // as it keeps the result.
    return state.knowledge;
}

// Adapts the knowledge service to the search interface the engine expects. It owns a share of the
// service, so a search object kept by the engine stays usable without looking at the application
// state.
class EngineSearch final : public engine::KnowledgeSearch {
public:
    explicit EngineSearch(std::shared_ptr<KnowledgeService> service) : service_(std::move(service)) {}

    // The arguments come by value because this is a coroutine: its frame owns them across the
    // suspension, while references could outlive what they point to.
    asio::awaitable<Result<std::vector<engine::SearchHit>>> search(std::string question,
                                                                  std::vector<std::string> doc_ids,
                                                                  std::size_t limit) override {
        // The call's documents, never "all of them": an agent without documents finds nothing.
        std::optional<std::vector<std::string>> only(std::move(doc_ids));
        auto found = co_await service_->search(std::move(question), std::move(only), limit);
        if (!found) co_return fail(std::move(found).error());
        std::vector<engine::SearchHit> out;
        out.reserve(found->size());
        // The strings are moved out of the service's hits, which is fine because `found` is local
        // and each hit is visited once. A new field in the engine's hit type has to be copied here
        // by hand, or it stays at its default.
        for (auto& h : *found) {
            engine::SearchHit e;
            e.doc_id = std::move(h.doc_id);
            e.doc_name = std::move(h.doc_name);
            e.chunk = h.chunk_idx;
            e.page = h.page;
            e.path = std::move(h.path);
            // The engine's heading is a plain string, so a chunk without a heading and one with an
            // empty heading look the same from here on.
            e.heading = h.heading.value_or("");
            e.text = std::move(h.text);
            out.push_back(std::move(e));
        }
        co_return out;
    }

private:
    std::shared_ptr<KnowledgeService> service_;
};

// The local-models area's E5 embedder seen through the knowledge base's interface; both speak of
// the same key, so vectors stay comparable.
class LocalModelEmbedder final : public knowledge::Embedder {
public:
    explicit LocalModelEmbedder(std::shared_ptr<vortell::local_models::Embedder> inner) : inner_(std::move(inner)) {}
    std::string key() const override { return inner_->key(); }
    std::string label() const override { return inner_->label(); }
    // Texts and the passage flag go through unchanged, and so does an error from the inner
    // embedder. The adapter must stay alive until the awaited call ends, since the coroutine reads
    // `inner_` through `this`.
    asio::awaitable<Result<knowledge::Vectors>> embed(std::vector<std::string> texts, bool passage) override {
        co_return co_await inner_->embed(std::move(texts), passage);
    }

private:
    std::shared_ptr<vortell::local_models::Embedder> inner_;
};

// Collects what the service needs from the application. The three callbacks keep a raw pointer to
// the state, and the blocking pool is passed as a raw pointer too, so both the state and the
// runtime must outlive the service.
knowledge::ServiceOptions options_for(app::AppState& state, runtime::Runtime& rt) {
    knowledge::ServiceOptions o;
    o.db = state.db;
    o.documents = state.paths.documents_dir;
    o.executor = rt.executor();
    o.blocking = &rt.blocking_pool();
    app::AppState* s = &state;
    o.emit = [s](std::string_view name, json::Ordered payload) { s->events.emit_json(name, payload); };
    // Registry, secrets and server address are read again on each call, so a changed setting takes
    // effect without rebuilding the service. Without a registry the answer is an empty optional,
    // not an error.
    o.provider_env = [s]() -> std::optional<vortell::providers::ProviderEnv> {
        const auto registry = s->providers;
        if (!registry) return std::nullopt;
        return registry->env(s->secrets, s->settings().local_llm_endpoint);
    };
    // Asked anew on each call because the E5 model can be installed or deleted while the
    // application runs. A null result means that no local embedder can be offered at that moment.
    o.local_embedder = [s]() -> std::shared_ptr<knowledge::Embedder> {
        auto e5 = local_models::e5_embedder(*s);
        return e5 ? std::make_shared<LocalModelEmbedder>(std::move(e5)) : nullptr;
    };
    return o;
}

}  // namespace

// Shares ownership of the service with the caller, so the returned search keeps the service alive
// as long as it exists.
std::shared_ptr<engine::KnowledgeSearch> engine_search(std::shared_ptr<KnowledgeService> service) {
    return std::make_shared<EngineSearch>(std::move(service));
}

// The state is taken by reference into a coroutine, so it must still exist when the coroutine
// first runs and reads it. During the wait for disk space, only local copies are used.
asio::awaitable<void> knowledge_startup(app::AppState& state) {
    auto kb = state.knowledge;
    if (!kb) co_return;
    // Set before the disk check below, so calls can already search while the start's own writes
    // are still waiting for room.
    if (state.engine) state.engine->knowledge_slot->set(engine_search(kb));
    // The start's own writes (the trash's expired items purged, the documents a stop left unindexed
    // indexed again) wait for a disk with room (a file that waits for its upgrade reads full too):
    // refused now, they would wait for the next start, and the documents' embeddings be made for
    // nothing. Searches read as ever meanwhile. The wait holds no share of the service.
    if (db::DbPtr db = state.db; db->disk_full()) {
        logger().info("cunoștințe: discul datelor e plin; documentele se verifică când are loc");
        std::weak_ptr<KnowledgeService> weak = kb;
        // Drops this coroutine's share before sleeping. With the share kept, a full disk could
        // hold the service in memory long after the rest of the application had let it go.
        kb.reset();
        while (db->disk_full()) {
            co_await runtime::system_clock().sleep_for(kRoomWait);
            // Checked right after each sleep: if the service went away meanwhile, the task ends
            // here and also releases its copy of the database pointer instead of polling on.
            if (weak.expired()) co_return;
        }
        // The service may still disappear between the last check in the loop and this line, so the
        // result of the lock is tested again before use.
        kb = weak.lock();
        if (!kb) co_return;
        logger().info("cunoștințe: discul datelor are iar loc; documentele se verifică");
    }
    // A failed purge is only logged. The consistency check below still runs, so trouble with the
    // trash does not keep documents from being indexed.
    if (auto purged = co_await kb->purge_expired(); !purged) {
        logger().warn("cunoștințe: golirea Coșului: {}", purged.error().message);
    }
    // Runs after the purge, so the check no longer meets documents that the purge has just
    // removed.
    co_await kb->ensure_consistent();
}

// Reached from the local-models service through its `embedding_changed` hook. Without a knowledge
// service there is nothing to bring up to date, so the call does nothing.
void knowledge_embedding_changed(app::AppState& state) {
    if (auto kb = state.knowledge) kb->embedding_changed();
}

// Unlike the function above, this one does not say that the embedding changed, only that a model
// may now be available for documents that were waiting for one.
void knowledge_model_may_have_come(app::AppState& state) {
    if (auto kb = state.knowledge) kb->model_may_have_come();
}

Result<void> register_knowledge(app::Dispatcher& d) {
    app::AppState& state = d.state();
    // Registering again over the same state keeps the existing service and adds no second settings
    // listener. The listener belongs inside this guard, otherwise one address change would be
    // handled twice.
    if (!state.knowledge) {
        state.knowledge = KnowledgeService::create(options_for(state, d.runtime()));
        // Another local server address may hold an embedding model ("settings_update",
        // "local_llm_set_endpoint"): what waited for one is indexed now.
        state.add_settings_listener({"cunoștințe", [](app::AppState& s, const models::Settings& old_settings,
                                                       const models::Settings& new_settings) -> Result<void> {
                                         // Compares only the server address, so saving any other
                                         // setting does not wake the documents that wait for a
                                         // model.
                                         if (old_settings.local_llm_endpoint != new_settings.local_llm_endpoint)
                                             knowledge_model_may_have_come(s);
                                         // The listener reports success in every case, so it never
                                         // turns a settings change into an error.
                                         return {};
                                     }});
    }
    // Every call's agent gets its documents and its block of pinned documents when it starts.
    state.hooks.engine_hooks.push_back([](engine::EngineHooks& hooks) {
        // Changes the agent in place. Database and folder arrive as arguments and nothing is
        // captured, so this hook does not depend on the lifetime of the state. It sits outside the
        // guard above, but running it twice merely assigns the same function again.
        hooks.prepare_agent = [](const db::DbPtr& db, const std::filesystem::path& documents,
                                 models::AgentInput& agent) { knowledge::prepare_agent(*db, documents, agent); };
    });

    // Each registration pairs a command name with a handler. The `arg` entries name the arguments
    // in the order of the handler's parameters after the context, so the two lists must be changed
    // together.
    app::Registrar reg(d);

    // ---- search and access ------------------------------------------------------------------
    reg("knowledge_search",
        typed(
            [](CommandContext& ctx, std::string query, std::optional<std::string> agent_id,
               std::optional<std::uint32_t> limit) -> asio::awaitable<Result<std::vector<models::SearchHit>>> {
                // Coroutine handlers use `VT_CO_TRY` and ordinary ones `VT_TRY`, because a
                // coroutine has to leave with `co_return` and may not contain a plain `return`.
                VT_CO_TRY(auto kb, service_of(ctx.state));
                // Left unset, this means a search over all documents; a set list restricts the
                // search to the documents in it.
                std::optional<std::vector<std::string>> only;
                // A missing agent id and an empty one are treated alike: both search without the
                // restriction to an agent's documents.
                if (agent_id && !agent_id->empty()) {
                    VT_CO_TRY(auto agent, ctx.state.db->with([&](db::Conn& c) { return db::agents::get(c, *agent_id); }));
                    // An agent without documents gets an empty result here, before the service is
                    // asked, and never falls back to the unrestricted search.
                    if (agent.input.knowledge_doc_ids.empty()) co_return std::vector<models::SearchHit>{};
                    only = std::move(agent.input.knowledge_doc_ids);
                }
                // Keeps the number of hits between 1 and 20: no limit gives 5, a limit of 0 gives
                // 1, and 50 gives 20.
                const std::size_t n = std::clamp<std::uint32_t>(limit.value_or(5), 1, 20);
                auto hits = co_await kb->search(std::move(query), std::move(only), n);
                co_return hits;
            },
            arg<std::string>("query"), arg<std::optional<std::string>>("agent_id"),
            arg<std::optional<std::uint32_t>>("limit")));
    reg("agent_set_knowledge",
        typed(
            [](CommandContext& ctx, std::string agent_id, std::vector<models::KnowledgeRule> rules) -> Result<models::Agent> {
                // Writes through the database layer, not the service. A failure returns from this
                // line, so the change event below is sent only for rules that were really stored.
                auto agent = VT_TRY(dk::agent_set_knowledge(*ctx.state.db, agent_id, rules));
                ctx.state.events.data_changed(models::DataEntity::agents, agent.id);
                return agent;
            },
            arg<std::string>("agent_id"), arg<std::vector<models::KnowledgeRule>>("rules")));

    // ---- intake -------------------------------------------------------------------------------
    reg("doc_add_files",
        typed(
            [](CommandContext& ctx, std::vector<std::string> paths,
               std::optional<std::string> folder_id) -> asio::awaitable<Result<std::vector<Document>>> {
                VT_CO_TRY(auto kb, service_of(ctx.state));
                // The page's form of a path (core/path_text.h): back to the name's own bytes.
                for (auto& path : paths) path = path_text::bytes(path);
                auto added = co_await kb->add_files(std::move(paths), std::move(folder_id));
                co_return added;
            },
            arg<std::vector<std::string>>("paths"), arg<std::optional<std::string>>("folder_id")));
    reg("doc_add_url", typed(
                           [](CommandContext& ctx, std::string url, std::optional<std::string> folder_id) -> Result<Document> {
                               return VT_TRY(service_of(ctx.state))->add_url(std::move(url), std::move(folder_id));
                           },
                           arg<std::string>("url"), arg<std::optional<std::string>>("folder_id")));

    // ---- tree ---------------------------------------------------------------------------------
    reg("knowledge_tree", typed([](CommandContext& ctx) -> Result<db::knowledge_steps::KnowledgeTree> {
            return VT_TRY(service_of(ctx.state))->tree();
        }));
    reg("folder_create",
        typed(
            [](CommandContext& ctx, std::string name, std::optional<std::string> parent_id) -> Result<dk::KnowledgeFolder> {
                return VT_TRY(service_of(ctx.state))->folder_create(std::move(name), std::move(parent_id));
            },
            arg<std::string>("name"), arg<std::optional<std::string>>("parent_id")));
    reg("folder_reorder", typed(
                              [](CommandContext& ctx, std::vector<std::string> ids) -> Result<void> {
                                  return VT_TRY(service_of(ctx.state))->folder_reorder(ids);
                              },
                              arg<std::vector<std::string>>("ids")));
    reg("knowledge_move",
        typed(
            [](CommandContext& ctx, std::vector<dk::KnowledgeNodeRef> nodes, std::optional<std::string> folder_id) -> Result<void> {
                return VT_TRY(service_of(ctx.state))->move(nodes, std::move(folder_id));
            },
            arg<std::vector<dk::KnowledgeNodeRef>>("nodes"), arg<std::optional<std::string>>("folder_id")));
    reg("knowledge_update",
        typed(
            [](CommandContext& ctx, dk::KnowledgeNodeRef node, dk::KnowledgeNodePatch patch) -> Result<void> {
                return VT_TRY(service_of(ctx.state))->update(node, patch);
            },
            arg<dk::KnowledgeNodeRef>("node"), arg<dk::KnowledgeNodePatch>("patch")));

    // ---- trash --------------------------------------------------------------------------------
    reg("knowledge_trash",
        typed(
            [](CommandContext& ctx, std::vector<dk::KnowledgeNodeRef> nodes, dk::FolderDeleteMode mode) -> Result<void> {
                return VT_TRY(service_of(ctx.state))->trash(nodes, mode);
            },
            arg<std::vector<dk::KnowledgeNodeRef>>("nodes"), arg<dk::FolderDeleteMode>("mode")));
    reg("trash_list", typed([](CommandContext& ctx) -> asio::awaitable<Result<std::vector<dk::TrashItem>>> {
            // `kb` lives in the coroutine frame, so the service cannot be destroyed while this
            // handler is suspended in the call below.
            VT_CO_TRY(auto kb, service_of(ctx.state));
            auto items = co_await kb->trash_list();
            co_return items;
        }));
    reg("trash_restore", typed(
                             [](CommandContext& ctx, std::vector<dk::KnowledgeNodeRef> nodes) -> Result<void> {
                                 return VT_TRY(service_of(ctx.state))->restore(nodes);
                             },
                             arg<std::vector<dk::KnowledgeNodeRef>>("nodes")));
    reg("trash_purge",
        typed(
            [](CommandContext& ctx, std::optional<std::vector<dk::KnowledgeNodeRef>> nodes) -> asio::awaitable<Result<void>> {
                VT_CO_TRY(auto kb, service_of(ctx.state));
                // Only a missing list selects `purge_all`. An empty list is still a list and goes
                // to `purge` as it is, so it must not be turned into a missing one on the way
                // here.
                if (nodes) co_return co_await kb->purge(std::move(*nodes));
                co_return co_await kb->purge_all();
            },
            arg<std::optional<std::vector<dk::KnowledgeNodeRef>>>("nodes")));

    // ---- Markdown documents and versions ------------------------------------------------------
    reg("doc_create",
        typed(
            [](CommandContext& ctx, std::string name, std::optional<std::string> folder_id,
               std::optional<std::string> content) -> Result<Document> {
                // Missing content creates the document with empty text.
                return VT_TRY(service_of(ctx.state))->create_md(std::move(name), std::move(folder_id), content.value_or(""));
            },
            arg<std::string>("name"), arg<std::optional<std::string>>("folder_id"),
            arg<std::optional<std::string>>("content")));
    reg("doc_save", typed(
                        [](CommandContext& ctx, std::string id, std::string content, bool manual) -> Result<Document> {
                            return VT_TRY(service_of(ctx.state))->save_md(id, std::move(content), manual);
                        },
                        arg<std::string>("id"), arg<std::string>("content"), arg<bool>("manual")));
    reg("doc_content", typed(
                           [](CommandContext& ctx, std::string id) -> asio::awaitable<Result<knowledge::DocContent>> {
                               VT_CO_TRY(auto kb, service_of(ctx.state));
                               auto content = co_await kb->content(std::move(id));
                               co_return content;
                           },
                           arg<std::string>("id")));
    reg("doc_convert", typed(
                           [](CommandContext& ctx, std::string id) -> asio::awaitable<Result<Document>> {
                               VT_CO_TRY(auto kb, service_of(ctx.state));
                               auto made = co_await kb->convert_md(std::move(id));
                               co_return made;
                           },
                           arg<std::string>("id")));
    reg("doc_versions", typed(
                            [](CommandContext& ctx, std::string id) {
                                // Reads the versions straight from the database, so listing them
                                // works without the service; restoring one, below, goes through
                                // it.
                                return ctx.state.db->with([&](db::Conn& c) { return dk::versions(c, id); });
                            },
                            arg<std::string>("id")));
    reg("doc_version_content", typed(
                                   [](CommandContext& ctx, std::string version_id) -> Result<std::string> {
                                       auto found = VT_TRY(ctx.state.db->with(
                                           [&](db::Conn& c) { return dk::version_content(c, version_id); }));
                                       // Only the second half of the pair, the text, is the
                                       // answer. The explicit move is needed because a member of a
                                       // local object would otherwise be copied on return.
                                       return std::move(found.second);
                                   },
                                   arg<std::string>("version_id")));
    reg("doc_version_restore", typed(
                                   [](CommandContext& ctx, std::string version_id) -> Result<Document> {
                                       return VT_TRY(service_of(ctx.state))->restore_version(version_id);
                                   },
                                   arg<std::string>("version_id")));

    // ---- list, statistics, reindexing, name search -------------------------------------------
    reg("doc_list", typed([](CommandContext& ctx) {
            return ctx.state.db->with([](db::Conn& c) { return db::documents::list(c); });
        }));
    reg("knowledge_stats", typed([](CommandContext& ctx) -> asio::awaitable<Result<knowledge::KnowledgeStats>> {
            VT_CO_TRY(auto kb, service_of(ctx.state));
            auto stats = co_await kb->stats();
            co_return stats;
        }));
    reg("doc_reindex", typed(
                           [](CommandContext& ctx, std::string id) -> Result<Document> {
                               return VT_TRY(service_of(ctx.state))->reindex(id);
                           },
                           arg<std::string>("id")));
    reg("knowledge_find", typed(
                              [](CommandContext& ctx, std::string query) -> asio::awaitable<Result<std::vector<knowledge::KnowledgeFindHit>>> {
                                  VT_CO_TRY(auto kb, service_of(ctx.state));
                                  auto hits = co_await kb->find(std::move(query));
                                  co_return hits;
                              },
                              arg<std::string>("query")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
