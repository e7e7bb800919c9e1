// The knowledge folder tree (`db::knowledge`): folders in `knowledge_folders`, the tree fields of
// `documents`, the rules for names, descriptions and tags, the nesting limit and the moves.
//
// Every operation takes the connection of the caller's step and runs plain statements on it; the
// three transactions (`knowledge_update`, `knowledge_move`, `folder_reorder`) take a `Db` and
// run inside `Db::tx`, so an edit or a move of many nodes is all or nothing.
//
// Invariants kept here and by the trash (db/trash.h):
// - no folder is deeper than MAX_DEPTH (a top-level folder has depth 1);
// - no two live folders under one parent (or both at the top) share a `ro_fold`ed name.
// A damaged database may still hold a cycle of parent links: every walk over the tree is bounded
// (64/65 steps upward, a visited set downward), so it ends whatever the data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "db/text_bounds.h"
#include "models/agent_privacy.h"
#include "models/document.h"

namespace vortell::db::knowledge {

inline constexpr std::uint32_t MAX_DEPTH = 8;

struct KnowledgeFolder {
    std::string id;                        // version-4 UUID text
    std::optional<std::string> parent_id;  // absent at the top of the tree
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    bool active = true;                      // documents under it may be used at all
    bool all_agents = false;                 // every agent may use the documents under it
    std::int64_t sort = 0;                   // manual order among siblings
    std::optional<std::int64_t> deleted_at;  // [ms] in the trash since
    std::int64_t created_at = 0;             // [ms]
    std::int64_t updated_at = 0;             // [ms]

    bool operator==(const KnowledgeFolder&) const = default;
};
constexpr auto json_record(const KnowledgeFolder*) {
    using F = KnowledgeFolder;
    return json::record<F>("KnowledgeFolder", json::req("id", &F::id),
                           json::opt("parent_id", &F::parent_id), json::req("name", &F::name),
                           json::req("description", &F::description), json::req("tags", &F::tags),
                           json::req("active", &F::active), json::req("all_agents", &F::all_agents),
                           json::req("sort", &F::sort), json::opt("deleted_at", &F::deleted_at),
                           json::req("created_at", &F::created_at),
                           json::req("updated_at", &F::updated_at));
}

// One node of the tree.
struct KnowledgeNodeRef {
    models::KnowledgeNodeKind kind = models::KnowledgeNodeKind::doc;
    std::string id;

    bool operator==(const KnowledgeNodeRef&) const = default;
};
constexpr auto json_record(const KnowledgeNodeRef*) {
    using R = KnowledgeNodeRef;
    return json::record<R>("KnowledgeNodeRef", json::req("kind", &R::kind),
                           json::req("id", &R::id));
}

// A partial edit; an absent member leaves the stored value.
struct KnowledgeNodePatch {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> active;
    std::optional<bool> pinned;
    std::optional<bool> all_agents;

    bool operator==(const KnowledgeNodePatch&) const = default;
};
constexpr auto json_record(const KnowledgeNodePatch*) {
    using P = KnowledgeNodePatch;
    return json::record<P>("KnowledgeNodePatch", json::def("name", &P::name),
                           json::def("description", &P::description), json::def("tags", &P::tags),
                           json::def("active", &P::active), json::def("pinned", &P::pinned),
                           json::def("all_agents", &P::all_agents));
}

using FolderMap = std::map<std::string, KnowledgeFolder>;

// Subjects of the empty-name and not-found messages, in the current UI language.
std::string folder_label();
std::string document_label();
AppError folder_not_found();

// Trimmed; line breaks and slashes become spaces; 1..`max_chars` characters: a folder's 120, a
// document's 255 (what the store keeps of a file's name as it comes in, so a document keeps the
// name it came with through a rename).
Result<std::string> clean_name(std::string_view raw, std::string_view label,
                               std::size_t max_chars = text_bounds::kFolderNameChars);
// "#" prefixes and white space gone, 40 characters each, repeats (by ro_fold) and empties
// dropped, at most 20.
std::vector<std::string> clean_tags(const std::vector<std::string>& raw);
// Trimmed, at most 500 characters.
std::string clean_description(std::string_view raw);

extern const std::string_view FOLDER_COLS;
Result<KnowledgeFolder> folder_from_row(const Row& row);
Result<KnowledgeFolder> get_folder(Conn& conn, std::string_view id);
// `get_folder`, refusing a folder in the trash.
Result<KnowledgeFolder> live_folder(Conn& conn, std::string_view id);
// By sort, then folded name.
Result<std::vector<KnowledgeFolder>> list_folders(Conn& conn);
Result<std::vector<KnowledgeFolder>> list_all_folders(Conn& conn);

FolderMap folder_map(const std::vector<KnowledgeFolder>& folders);
// 1 at the top; any depth above 64 reads as 65.
std::uint32_t depth(const FolderMap& map, std::string_view id);
// 1 for a folder without children; cycle-safe.
std::uint32_t subtree_height(const FolderMap& map, std::string_view id);
// The folder and every descendant (trashed or not), breadth first, each id once.
std::vector<std::string> subtree(const FolderMap& map, std::string_view id);
// "Clients / Contracts"; empty for no id; at most 65 names.
std::string folder_path(const FolderMap& map, const std::optional<std::string>& id);
Result<bool> sibling_taken(Conn& conn, const std::optional<std::string>& parent_id,
                           std::string_view name, const std::optional<std::string>& except_id);
Result<std::int64_t> next_sort(Conn& conn, const std::optional<std::string>& parent_id);

Result<KnowledgeFolder> create_folder(Conn& conn, std::string_view name,
                                      const std::optional<std::string>& parent_id);
Result<KnowledgeFolder> update_folder(Conn& conn, std::string_view id,
                                      const KnowledgeNodePatch& patch);
Result<models::Document> update_doc(Conn& conn, std::string_view id,
                                    const KnowledgeNodePatch& patch);
Result<void> move_nodes(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes,
                        const std::optional<std::string>& target_id);

// The transactions of the commands knowledge_update, knowledge_move and folder_reorder.
Result<void> knowledge_update(Db& db, const KnowledgeNodeRef& node,
                              const KnowledgeNodePatch& patch);
Result<void> knowledge_move(Db& db, const std::vector<KnowledgeNodeRef>& nodes,
                            const std::optional<std::string>& folder_id);
// Position i of the list gets sort i; unknown ids change nothing, a repeated id keeps its last
// position.
Result<void> folder_reorder(Db& db, const std::vector<std::string>& ids);

}  // namespace vortell::db::knowledge

namespace vortell::db::knowledge::text {
// The pieces between runs of Unicode white space, joined by single spaces.
std::string collapse_white_space(std::string_view s);
}  // namespace vortell::db::knowledge::text
