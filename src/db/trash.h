// The knowledge trash (`db::knowledge`): putting folders and documents into the trash, listing
// the entries, restoring them and purging them for good.
//
// A trashed node keeps its row, parent, file, chunks and access rules; only `deleted_at` is set.
// One `trash` call gives every node it trashes the same stamp, and that stamp ties a folder to
// the subfolders and documents that went with it:
// - a trashed folder is an entry unless its parent is trashed with the same stamp;
// - a trashed document is an entry unless its folder is trashed with the same stamp.
// Entries are listed, restored and purged as units; restoring one never brings back nodes that
// were trashed at another time. An entry expires PURGE_AFTER_MS after its stamp.
//
// `trash`, `restore` and `purge` run inside the caller's transaction (`knowledge_trash`,
// `trash_restore` and `purge_nodes` below open it), so a failure on a later node undoes the whole
// call. Id sets go to SQLite as one JSON array parameter read with json_each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "db/knowledge_tree.h"
#include "models/document.h"

namespace vortell::db::knowledge {

inline constexpr std::int64_t PURGE_AFTER_MS = 2'592'000'000;  // 30 days

enum class FolderDeleteMode : std::uint8_t {
    move_to_parent,  // only the folder goes; its live contents move up to its parent
    all,             // the folder goes with everything under it
};
VORTELL_JSON_ENUM(FolderDeleteMode, "move_to_parent", "all")

struct TrashItem {
    models::KnowledgeNodeKind kind = models::KnowledgeNodeKind::doc;
    std::string id;
    std::string name;
    std::optional<models::DocKind> doc_kind;  // absent for a folder
    std::string location;                     // path of the folder it was in; empty at the top
    std::int64_t deleted_at = 0;              // [ms] the stamp
    std::uint32_t documents = 0;              // for a folder: documents trashed with it
    std::int64_t purge_at = 0;                // [ms] deleted_at + PURGE_AFTER_MS

    bool operator==(const TrashItem&) const = default;
};
constexpr auto json_record(const TrashItem*) {
    using T = TrashItem;
    return json::record<T>(
        "TrashItem", json::req("kind", &T::kind), json::req("id", &T::id),
        json::req("name", &T::name), json::opt("doc_kind", &T::doc_kind),
        json::req("location", &T::location), json::req("deleted_at", &T::deleted_at),
        json::req("documents", &T::documents), json::req("purge_at", &T::purge_at));
}

Result<void> trash(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes, FolderDeleteMode mode);
// Entries, newest stamp first, then by name (byte order); stable.
Result<std::vector<TrashItem>> trash_list(Conn& conn);
Result<std::uint32_t> trash_count(Conn& conn);
// The entries whose purge_at is at or before `now_ms`, in list order.
Result<std::vector<KnowledgeNodeRef>> expired_entries(Conn& conn, std::int64_t now_ms);
Result<void> restore(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes);
// The deleted documents, in the order of deletion; the caller removes their files after the
// transaction has committed. Nodes that no longer exist are skipped; a live node fails.
Result<std::vector<models::Document>> purge(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes);
// The ids of the documents `purge` would delete, refused the way `purge` refuses, without changing
// anything: their passages can then be dropped in short batches before the purge's transaction,
// which would otherwise delete them all at once.
Result<std::vector<std::string>> purge_targets(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes);

// The transactions of the commands knowledge_trash and trash_restore, and of the service's purge.
Result<void> knowledge_trash(Db& db, const std::vector<KnowledgeNodeRef>& nodes,
                             FolderDeleteMode mode);
Result<void> trash_restore(Db& db, const std::vector<KnowledgeNodeRef>& nodes);
Result<std::vector<models::Document>> purge_nodes(Db& db,
                                                  const std::vector<KnowledgeNodeRef>& nodes);

}  // namespace vortell::db::knowledge
