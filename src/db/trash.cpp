/*
 * Moves folders and documents into a trash, lists what lies there, and puts it back or deletes it
 * for good. The state is the deleted_at column of both tables: null for a live row, else the time
 * of the call that trashed it. Rows trashed by one call share that value, which is how they are
 * later listed and restored as one entry. Folder work reads the folders into a map, finds parents
 * and subtrees there in memory, and writes back by id. The functions taking a Conn undo nothing
 * themselves when a statement fails midway; those taking a Db run them through db.tx.
 */
#include "db/trash.h"

#include <algorithm>
#include <set>

#include "core/i18n.h"
#include "core/util.h"
#include "db/documents.h"

namespace vortell::db::knowledge {
namespace {

using models::KnowledgeNodeKind;

// For a purge that names a live document; the one {} in each language takes the document's name.
constexpr i18n::Text kDocNotTrashed{"„{}” nu e în Coș.", "“{}” isn't in the Trash.",
                                    "«{}» non è nel Cestino.", "«{}» no está en la Papelera."};
constexpr i18n::Text kFolderNotTrashed{
    "Folderul „{}” nu e în Coș.", "The folder “{}” isn't in the Trash.",
    "La cartella «{}» non è nel Cestino.", "La carpeta «{}» no está en la Papelera."};

// A snapshot that holds trashed folders too and does not follow later writes, so code that writes
// node after node loads it again for the next one.
Result<FolderMap> load_map(Conn& conn) {
    return folder_map(VT_TRY(list_all_folders(conn)));
}

// The first of name, "name (2)", "name (3)", ... that `taken` refuses. The counter is bounded by
// the number of rows that could collide, so the loop always ends.
template <class Taken>
Result<std::string> free_name(const std::string& name, Taken&& taken) {
    std::string candidate = name;
    for (std::int64_t counter = 2;; ++counter) {
        if (!VT_TRY(taken(candidate))) return candidate;
        // The number is added to the name as given, not to the last candidate: with "Notes" and
        // "Notes (2)" taken the result is "Notes (3)", not "Notes (2) (2)".
        candidate = fmt::format("{} ({})", name, counter);
    }
}

// Whether the trashed folder `f` stands for its stamp's entry: its parent is not trashed with it,
// or it is the first (by id) of a cycle of parent links trashed together (a damaged database, or
// one another program wrote), which has no folder above it to stand for it.
bool heads_entry(const FolderMap& map, const KnowledgeFolder& f) {
    // Compares stamps only, and two null stamps are equal, so `f` must itself be trashed;
    // otherwise live parents would count as trashed with it.
    const auto trashed_with = [&](const std::optional<std::string>& id) -> const KnowledgeFolder* {
        if (!id) return nullptr;
        auto p = map.find(*id);
        return p != map.end() && p->second.deleted_at == f.deleted_at ? &p->second : nullptr;
    };
    const KnowledgeFolder* up = trashed_with(f.parent_id);
    if (up == nullptr) return true;
    // Upward through the folders trashed with it, each at most once: back at `f` it is on a
    // cycle, and heads it when no folder of the cycle has a smaller id; else the walk leaves
    // through a folder that is an entry, or runs into a cycle `f` is not on.
    std::set<std::string> seen;
    bool smallest = true;
    // With a under b and b under a, the walk from a meets b and returns to a with no smaller id
    // seen: a heads the entry. From b it meets a, which is smaller, so b does not. `seen` ends the
    // walk on a cycle that does not contain `f`.
    while (up != nullptr && seen.insert(up->id).second) {
        if (up->id == f.id) return smallest;
        if (up->id < f.id) smallest = false;
        up = trashed_with(up->parent_id);
    }
    return false;
}

// Mode `all` stamps the folder's subtree and its documents. Any other mode trashes the folder
// alone, after its live documents and subfolders have moved up to its parent. A folder already in
// the trash keeps its stamp, so trashing it again does not postpone its purge.
Result<void> trash_folder(Conn& conn, const std::string& id, FolderDeleteMode mode,
                          std::int64_t stamp) {
    const auto map = VT_TRY(load_map(conn));
    auto it = map.find(id);
    if (it == map.end()) return fail(folder_not_found());
    const auto& folder = it->second;
    if (folder.deleted_at) return {};
    if (mode == FolderDeleteMode::all) {
        const auto ids = VT_TRY(documents::json_id_list(subtree(map, id)));
        // Rows already trashed keep their older stamp. If a subfolder went at 1,000 and its parent
        // goes at 5,000, the subfolder stays an entry of its own, and restoring the parent leaves
        // it in the trash.
        VT_CHECK(
            conn.execute("UPDATE knowledge_folders SET deleted_at = ?1 WHERE deleted_at IS NULL "
                         "AND id IN (SELECT value FROM json_each(?2))",
                         stamp, ids));
        VT_CHECK(
            conn.execute("UPDATE documents SET deleted_at = ?1 WHERE deleted_at IS NULL "
                         "AND folder_id IN (SELECT value FROM json_each(?2))",
                         stamp, ids));
        return {};
    }
    const auto& parent = folder.parent_id;
    // A folder at the top has no parent, so its documents get a null folder_id and land at the top
    // too. Trashed documents keep pointing at this folder.
    VT_CHECK(conn.execute(
        "UPDATE documents SET folder_id = ?2 WHERE folder_id = ?1 AND deleted_at IS NULL", id,
        parent));
    const auto folded_self = util::ro_fold(folder.name);
    for (const auto& [child_id, child] : map) {
        if (child.parent_id != id || child.deleted_at) continue;
        const auto name =
            VT_TRY(free_name(child.name, [&](const std::string& candidate) -> Result<bool> {
                // The trashed folder's own name counts as taken, so a child "Reports" of a folder
                // "Reports" moves up as "Reports (2)" and does not take the name its former parent
                // would come back to.
                if (util::ro_fold(candidate) == folded_self) return true;
                return sibling_taken(conn, parent, candidate, child_id);
            }));
        // Written inside the loop, so the name check for the next child, made on the same
        // connection, comes after this child has moved.
        VT_CHECK(
            conn.execute("UPDATE knowledge_folders SET parent_id = ?2, name = ?3 WHERE id = ?1",
                         child_id, parent, name));
    }
    VT_CHECK(conn.execute("UPDATE knowledge_folders SET deleted_at = ?2 WHERE id = ?1", id, stamp));
    return {};
}

// Restores the folder with what was trashed together with it below it. It may also be a folder
// inside a larger entry: then only its own part comes back, and the folders above stay in the
// trash.
Result<void> restore_folder(Conn& conn, const std::string& id) {
    const auto map = VT_TRY(load_map(conn));
    auto it = map.find(id);
    if (it == map.end()) return fail(folder_not_found());
    const auto& folder = it->second;
    if (!folder.deleted_at) return {};
    const auto stamp = *folder.deleted_at;
    std::optional<std::string> target;
    if (folder.parent_id) {
        auto p = map.find(*folder.parent_id);
        // Back under the old parent only if that is live. A missing or trashed parent leaves
        // `target` empty, which means the top, so a restored folder never hangs under a trashed
        // one.
        if (p != map.end() && !p->second.deleted_at) target = folder.parent_id;
    }
    // Another folder may have taken the name at the target meanwhile; the restored one gives way
    // and is renamed, while it is still in the trash.
    if (VT_TRY(sibling_taken(conn, target, folder.name, folder.id))) {
        const auto name = VT_TRY(free_name(folder.name, [&](const std::string& candidate) {
            return sibling_taken(conn, target, candidate, folder.id);
        }));
        VT_CHECK(conn.execute("UPDATE knowledge_folders SET name = ?2 WHERE id = ?1", id, name));
    }
    const auto ids = VT_TRY(documents::json_id_list(subtree(map, id)));
    VT_CHECK(
        conn.execute("UPDATE knowledge_folders SET deleted_at = NULL WHERE deleted_at = ?1 "
                     "AND id IN (SELECT value FROM json_each(?2))",
                     stamp, ids));
    // Needed even when nothing seems to move: a folder on a cycle has a trashed parent, so its
    // link becomes null here and the cycle is opened.
    VT_CHECK(conn.execute("UPDATE knowledge_folders SET parent_id = ?2 WHERE id = ?1", id, target));
    VT_CHECK(
        conn.execute("UPDATE documents SET deleted_at = NULL WHERE deleted_at = ?1 "
                     "AND folder_id IN (SELECT value FROM json_each(?2))",
                     stamp, ids));
    return {};
}

// The document a purge names: none when it is already gone, refused when it is not in the trash.
Result<std::optional<models::Document>> trashed_document(Conn& conn, const std::string& id) {
    auto doc = documents::get(conn, id);
    // Only not_found becomes "already gone"; any other error is passed on, so a failed read is not
    // mistaken for a finished purge.
    if (!doc && doc.error().code == ErrorCode::not_found) return std::nullopt;
    if (!doc) return fail(std::move(doc).error());
    if (!doc->deleted_at) return fail(AppError::invalid(i18n::format(kDocNotTrashed, doc->name)));
    return std::move(*doc);
}

}  // namespace

Result<void> trash(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes, FolderDeleteMode mode) {
    // Taken once for the whole call. A document and its folder named together get the same stamp
    // and show as one entry, whichever comes first in `nodes`.
    const auto stamp = util::now_ms();
    for (const auto& node : nodes) {
        if (node.kind == KnowledgeNodeKind::doc) {
            const auto n = VT_TRY(conn.execute(
                "UPDATE documents SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL",
                node.id, stamp));
            if (n == 0)
                VT_TRY(documents::get(conn, node.id));  // missing fails; already trashed stays
            continue;
        }
        VT_CHECK(trash_folder(conn, node.id, mode, stamp));
    }
    return {};
}

Result<std::vector<TrashItem>> trash_list(Conn& conn) {
    const auto folders = VT_TRY(list_all_folders(conn));
    const auto map = folder_map(folders);
    const auto docs = VT_TRY(documents::list_all(conn));
    std::vector<TrashItem> items;
    for (const auto& f : folders) {
        if (!f.deleted_at || !heads_entry(map, f)) continue;
        const auto ids = subtree(map, f.id);
        const std::set<std::string> in_tree(ids.begin(), ids.end());
        std::uint32_t count = 0;
        for (const auto& d : docs) {
            // Only documents with the folder's own stamp count; one trashed earlier is listed
            // separately below.
            if (d.deleted_at == f.deleted_at && d.folder_id && in_tree.contains(*d.folder_id))
                ++count;
        }
        // The head of a cycle is restored at the top: that is where it was for its entry.
        auto parent = f.parent_id ? map.find(*f.parent_id) : map.end();
        // A head whose parent carries the same stamp can only be on a cycle, since heads_entry
        // turns down the other folders with such a parent.
        const bool on_cycle = parent != map.end() && parent->second.deleted_at == f.deleted_at;
        items.push_back(TrashItem{KnowledgeNodeKind::folder, f.id, f.name, std::nullopt,
                                  on_cycle ? std::string() : folder_path(map, f.parent_id), *f.deleted_at, count,
                                  *f.deleted_at + PURGE_AFTER_MS});
    }
    for (const auto& d : docs) {
        if (!d.deleted_at) continue;
        if (d.folder_id) {
            auto p = map.find(*d.folder_id);
            // Covered by its folder's entry. In a live folder, or one with another stamp, the
            // document gets its own entry.
            if (p != map.end() && p->second.deleted_at == d.deleted_at) continue;
        }
        items.push_back(TrashItem{KnowledgeNodeKind::doc, d.id, d.name, d.kind,
                                  folder_path(map, d.folder_id), *d.deleted_at, 0,
                                  *d.deleted_at + PURGE_AFTER_MS});
    }
    // Newest first, then by name in byte order; on a full tie folders stay before documents, as
    // they were added first.
    std::stable_sort(items.begin(), items.end(), [](const TrashItem& a, const TrashItem& b) {
        if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
        return a.name < b.name;
    });
    return items;
}

Result<std::uint32_t> trash_count(Conn& conn) {
    // Counts entries, not rows: a folder trashed with twelve documents is one.
    return static_cast<std::uint32_t>(VT_TRY(trash_list(conn)).size());
}

Result<std::vector<KnowledgeNodeRef>> expired_entries(Conn& conn, std::int64_t now_ms) {
    std::vector<KnowledgeNodeRef> out;
    for (const auto& item : VT_TRY(trash_list(conn))) {
        // The limit is inclusive: an entry stamped 1,000 expires at exactly 1,000 +
        // PURGE_AFTER_MS.
        if (item.purge_at <= now_ms) out.push_back(KnowledgeNodeRef{item.kind, item.id});
    }
    return out;
}

Result<void> restore(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes) {
    for (const auto& node : nodes) {
        if (node.kind == KnowledgeNodeKind::folder) {
            VT_CHECK(restore_folder(conn, node.id));
            continue;
        }
        const auto doc = VT_TRY(documents::get(conn, node.id));
        const auto map = VT_TRY(load_map(conn));
        // Stays empty, meaning the top, when the document had no folder or its folder is gone or
        // still trashed. Unlike in a purge, a missing document is an error here.
        std::optional<std::string> folder;
        if (doc.folder_id) {
            auto f = map.find(*doc.folder_id);
            if (f != map.end() && !f->second.deleted_at) folder = doc.folder_id;
        }
        VT_CHECK(
            conn.execute("UPDATE documents SET deleted_at = NULL, folder_id = ?2 WHERE id = ?1",
                         node.id, folder));
    }
    return {};
}

// Deletes for good and returns the records of the deleted documents, read before their rows went.
// Nodes already gone are skipped, so a purge can be repeated; a live node is refused with an
// error.
Result<std::vector<models::Document>> purge(Conn& conn,
                                            const std::vector<KnowledgeNodeRef>& nodes) {
    std::vector<models::Document> deleted;
    for (const auto& node : nodes) {
        if (node.kind == KnowledgeNodeKind::doc) {
            auto doc = VT_TRY(trashed_document(conn, node.id));
            if (!doc) continue;
            VT_CHECK(documents::delete_document(conn, node.id));
            deleted.push_back(std::move(*doc));
            continue;
        }
        const auto map = VT_TRY(load_map(conn));
        auto it = map.find(node.id);
        if (it == map.end()) continue;
        if (!it->second.deleted_at) {
            return fail(AppError::invalid(i18n::format(kFolderNotTrashed, it->second.name)));
        }
        const auto ids = subtree(map, node.id);
        const std::set<std::string> in_tree(ids.begin(), ids.end());
        for (auto& d : VT_TRY(documents::list_all(conn))) {
            if (!d.folder_id || !in_tree.contains(*d.folder_id)) continue;
            // Any stamp will do here, unlike in a restore: documents trashed earlier on their own
            // go with the folder that holds them.
            if (d.deleted_at) {
                VT_CHECK(documents::delete_document(conn, d.id));
                deleted.push_back(std::move(d));
            } else {
                // A live document under a purged folder is kept at the top.
                VT_CHECK(conn.execute("UPDATE documents SET folder_id = NULL WHERE id = ?1", d.id));
            }
        }
        // Comes after the documents, which are found through their folder_id.
        VT_CHECK(conn.execute("DELETE FROM knowledge_folders WHERE id = ?1", node.id));
    }
    return deleted;
}

// The ids of the documents a purge of the same nodes would delete, with the same skips and
// refusals but no writes. A document named both by itself and through its folder appears twice.
Result<std::vector<std::string>> purge_targets(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes) {
    std::vector<std::string> ids;
    const auto map = VT_TRY(load_map(conn));
    std::vector<models::Document> all;
    bool listed = false;
    for (const auto& node : nodes) {
        if (node.kind == KnowledgeNodeKind::doc) {
            auto doc = VT_TRY(trashed_document(conn, node.id));
            if (!doc) continue;
            ids.push_back(doc->id);
            continue;
        }
        auto it = map.find(node.id);
        if (it == map.end()) continue;
        if (!it->second.deleted_at) {
            return fail(AppError::invalid(i18n::format(kFolderNotTrashed, it->second.name)));
        }
        // Documents are listed at the first folder node and reused for the next ones, which holds
        // because nothing is written in between; a call naming only documents never lists them
        // all.
        if (!listed) {
            all = VT_TRY(documents::list_all(conn));
            listed = true;
        }
        const auto tree = subtree(map, node.id);
        const std::set<std::string> in_tree(tree.begin(), tree.end());
        for (const auto& d : all) {
            if (d.folder_id && in_tree.contains(*d.folder_id) && d.deleted_at) ids.push_back(d.id);
        }
    }
    return ids;
}

Result<void> knowledge_trash(Db& db, const std::vector<KnowledgeNodeRef>& nodes,
                             FolderDeleteMode mode) {
    return db.tx([&](Conn& c) { return trash(c, nodes, mode); });
}

Result<void> trash_restore(Db& db, const std::vector<KnowledgeNodeRef>& nodes) {
    return db.tx([&](Conn& c) { return restore(c, nodes); });
}

Result<std::vector<models::Document>> purge_nodes(Db& db,
                                                  const std::vector<KnowledgeNodeRef>& nodes) {
    return db.tx([&](Conn& c) { return purge(c, nodes); });
}

}  // namespace vortell::db::knowledge
