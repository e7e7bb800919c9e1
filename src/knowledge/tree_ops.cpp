// The tree and the trash: the database work of db/knowledge_tree.h and db/trash.h, then the
// files, the passages and the change events that go with it.
#include "knowledge/log_impl.h"
#include "knowledge/service.h"

namespace vortell::knowledge {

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

Result<std::vector<dk::TrashItem>> KnowledgeService::trash_list() {
    (void)purge_expired();
    return db_->with([](db::Conn& c) { return dk::trash_list(c); });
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

Result<void> KnowledgeService::purge(const std::vector<dk::KnowledgeNodeRef>& nodes) {
    const auto deleted = VT_TRY(dk::purge_nodes(*db_, nodes));
    for (const auto& doc : deleted) {
        std::error_code ec;
        std::filesystem::remove(copy_path(doc), ec);  // a file that cannot go is left, not an error
        set_doc_model(doc.id, std::nullopt);
    }
    invalidate();
    documents_changed(std::nullopt);
    return {};
}

Result<void> KnowledgeService::purge_all() {
    const auto items = VT_TRY(db_->with([](db::Conn& c) { return dk::trash_list(c); }));
    std::vector<dk::KnowledgeNodeRef> nodes;
    nodes.reserve(items.size());
    for (const auto& item : items) nodes.push_back(dk::KnowledgeNodeRef{item.kind, item.id});
    return purge(nodes);
}

Result<std::size_t> KnowledgeService::purge_expired() {
    const auto nodes = VT_TRY(db::knowledge_steps::expired_trash(*db_, now_ms()));
    if (nodes.empty()) return 0;
    VT_CHECK(purge(nodes));
    logger().info("cunoștințe: {} elemente șterse definitiv din Coș (peste {} de zile)", nodes.size(), 30);
    return nodes.size();
}

}  // namespace vortell::knowledge
