// The tree and the trash: the database work of db/knowledge_tree.h and db/trash.h, then the
// files, the passages and the change events that go with it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "knowledge/log_impl.h"
#include "knowledge/service.h"
#include "platform/runtime/blocking.h"

namespace vortell::knowledge {

namespace asio = boost::asio;
namespace dk = db::knowledge;

Result<db::knowledge_steps::KnowledgeTree> KnowledgeService::tree() { return db::knowledge_steps::tree(*db_); }

Result<dk::KnowledgeFolder> KnowledgeService::folder_create(std::string name, std::optional<std::string> parent_id) {
    auto folder = VT_TRY(db_->with([&](db::Conn& c) { return dk::create_folder(c, name, parent_id); }));
    documents_changed(folder.id);
    return folder;
}

Result<void> KnowledgeService::folder_reorder(const std::vector<std::string>& ids) {
    VT_CHECK(dk::folder_reorder(*db_, ids));
    documents_changed(std::nullopt);
    return {};
}

Result<void> KnowledgeService::move(const std::vector<dk::KnowledgeNodeRef>& nodes, std::optional<std::string> folder_id) {
    VT_CHECK(dk::knowledge_move(*db_, nodes, folder_id));
    documents_changed(std::nullopt);
    agents_changed();
    return {};
}

Result<void> KnowledgeService::update(const dk::KnowledgeNodeRef& node, const dk::KnowledgeNodePatch& patch) {
    VT_CHECK(dk::knowledge_update(*db_, node, patch));
    documents_changed(node.id);
    if (patch.active || patch.all_agents) agents_changed();
    return {};
}

Result<void> KnowledgeService::trash(const std::vector<dk::KnowledgeNodeRef>& nodes, dk::FolderDeleteMode mode) {
    VT_CHECK(dk::knowledge_trash(*db_, nodes, mode));
    documents_changed(std::nullopt);
    agents_changed();
    return {};
}

asio::awaitable<Result<std::vector<dk::TrashItem>>> KnowledgeService::trash_list() {
    (void)co_await purge_expired();
    co_return db_->with([](db::Conn& c) { return dk::trash_list(c); });
}

Result<void> KnowledgeService::restore(const std::vector<dk::KnowledgeNodeRef>& nodes) {
    VT_CHECK(dk::trash_restore(*db_, nodes));
    // The passages of trashed documents are not loaded: a list loaded while they were in the
    // trash lacks them, so it goes, or the restored documents would stay unfindable.
    invalidate();
    documents_changed(std::nullopt);
    agents_changed();
    ensure_consistent_later(false);
    return {};
}

Result<std::vector<models::Document>> KnowledgeService::purge_now(const std::vector<dk::KnowledgeNodeRef>& nodes) {
    // The passages first, in short batches: the purge's one transaction would otherwise delete
    // (and, with secure deletion, overwrite) a whole large document while everyone waits.
    const auto targets = VT_TRY(db_->with([&](db::Conn& c) { return dk::purge_targets(c, nodes); }));
    for (const auto& id : targets) VT_CHECK(db::knowledge_steps::drop_chunks(*db_, id, options_.batches));
    auto deleted = VT_TRY(dk::purge_nodes(*db_, nodes));
    for (const auto& doc : deleted) {
        std::error_code ec;
        std::filesystem::remove(copy_path(doc), ec);  // a file that cannot go is left, not an error
        set_doc_model(doc.id, std::nullopt);
    }
    return deleted;
}

asio::awaitable<Result<void>> KnowledgeService::purge(std::vector<dk::KnowledgeNodeRef> nodes) {
    auto work = [self = shared_from_this(), nodes = std::move(nodes)]() { return self->purge_now(nodes); };
    auto done = co_await runtime::spawn_blocking(*options_.blocking, std::move(work));
    if (!done) co_return vortell::fail(AppError::internal(done.error().message));
    if (!*done) co_return vortell::fail(std::move(*done).error());
    invalidate();
    documents_changed(std::nullopt);
    if (!(*done)->empty()) reclaim_space_later();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> KnowledgeService::purge_all() {
    auto items = db_->with([](db::Conn& c) { return dk::trash_list(c); });
    if (!items) co_return vortell::fail(std::move(items).error());
    std::vector<dk::KnowledgeNodeRef> nodes;
    nodes.reserve(items->size());
    for (const auto& item : *items) nodes.push_back(dk::KnowledgeNodeRef{item.kind, item.id});
    co_return co_await purge(std::move(nodes));
}

asio::awaitable<Result<std::size_t>> KnowledgeService::purge_expired() {
    auto nodes = db::knowledge_steps::expired_trash(*db_, now_ms());
    if (!nodes) co_return vortell::fail(std::move(nodes).error());
    if (nodes->empty()) co_return std::size_t{0};
    const std::size_t n = nodes->size();
    auto purged = co_await purge(std::move(*nodes));
    if (!purged) co_return vortell::fail(std::move(purged).error());
    logger().info("cunoștințe: {} elemente șterse definitiv din Coș (peste {} de zile)", n, 30);
    co_return n;
}

// The pages the purge freed go back to the file system after the command has answered, in passes
// of their own (a file from before incremental vacuum keeps them for reuse instead: converting it
// would hold the database for its whole length).
void KnowledgeService::reclaim_space_later() {
    auto work = [db = db_]() -> Result<bool> { return db->give_back_free_pages(); };
    auto task = [](boost::asio::thread_pool* pool, decltype(work) work) -> asio::awaitable<void> {
        auto done = co_await runtime::spawn_blocking(*pool, std::move(work));
        if (done && !*done) logger().warn("cunoștințe: spațiul bazei nu a putut fi recuperat: {}", done->error().message);
    };
    asio::co_spawn(options_.executor, task(options_.blocking, std::move(work)), asio::detached);
}

}  // namespace vortell::knowledge
