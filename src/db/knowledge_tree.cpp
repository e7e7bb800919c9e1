/*
 * Maintains the tree of knowledge folders, and the placement and settings of the documents in it.
 * Input is cleaned, checked against the stored rows and then written, and creating or updating
 * returns the row as read back. Questions of shape, such as depth, height and path, are answered
 * in memory over a FolderMap. Functions that write through a Conn do not undo earlier writes on an
 * error, so they depend on the caller's transaction; those that take a Db open one themselves.
 */
#include "db/knowledge_tree.h"

#include <set>

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/cells.h"
#include "db/documents.h"
#include "db/encoding.h"
#include "db/text_bounds.h"

namespace vortell::db::knowledge {
namespace {

using models::KnowledgeNodeKind;

constexpr std::size_t kMaxDescriptionChars = text_bounds::kKnowledgeDescriptionChars;
// Tags over these limits are cut or dropped, not refused.
constexpr std::size_t kMaxTagChars = 40;
constexpr std::size_t kMaxTags = 20;
// Bounds the walks up the parent links, so that a cycle in the stored rows cannot loop forever.
constexpr std::uint32_t kMaxWalk = 64;

// Each text is given in Romanian, English, Italian and Spanish, in that order. A {} must appear in
// all four, because the same value is filled in whichever language is used.
constexpr i18n::Text kFolderLabel{"Folderul", "The folder", "La cartella", "La carpeta"};
constexpr i18n::Text kDocumentLabel{"Documentul", "The document", "Il documento", "El documento"};
constexpr i18n::Text kEmptyName{"{} trebuie să aibă un nume.", "{} needs a name.",
                                "{} deve avere un nome.", "{} debe tener un nombre."};
constexpr i18n::Text kNameTooLong{"Numele poate avea cel mult {} de caractere.",
                                  "The name can be at most {} characters long.",
                                  "Il nome può avere al massimo {} caratteri.",
                                  "El nombre puede tener como máximo {} caracteres."};
constexpr i18n::Text kFolderTrashed{"Folderul „{}” e în Coș.", "The folder “{}” is in the Trash.",
                                    "La cartella «{}» è nel Cestino.",
                                    "La carpeta «{}» está en la Papelera."};
// Names the document, since one move can cover several; kDocTrashedEdit serves the update of a
// single one.
constexpr i18n::Text kDocTrashedMove{"„{}” e în Coș.", "“{}” is in the Trash.",
                                     "«{}» è nel Cestino.", "«{}» está en la Papelera."};
constexpr i18n::Text kDocTrashedEdit{"Documentul e în Coș.", "The document is in the Trash.",
                                     "Il documento è nel Cestino.",
                                     "El documento está en la Papelera."};
// Used for creating and renaming, where the folder belongs to the parent at hand; kNameTakenThere
// is for a move to another parent.
constexpr i18n::Text kNameTakenHere{
    "Există deja un folder „{}” aici.", "There's already a folder “{}” here.",
    "Esiste già una cartella «{}» qui.", "Ya existe una carpeta «{}» aquí."};
constexpr i18n::Text kNameTakenThere{
    "Există deja un folder „{}” acolo.", "There's already a folder “{}” there.",
    "Esiste già una cartella «{}» lì.", "Ya existe una carpeta «{}» allí."};
constexpr i18n::Text kIntoItself{"Folderul „{}” nu poate fi mutat în el însuși.",
                                 "The folder “{}” can't be moved into itself.",
                                 "La cartella «{}» non può essere spostata dentro sé stessa.",
                                 "La carpeta «{}» no se puede mover dentro de sí misma."};
constexpr i18n::Text kNesting{"Folderele pot fi imbricate pe cel mult {} niveluri.",
                              "Folders can be nested at most {} levels deep.",
                              "Le cartelle possono essere annidate al massimo su {} livelli.",
                              "Las carpetas pueden anidarse como máximo en {} niveles."};
constexpr i18n::Text kPinnedFolder{
    "Doar documentele Markdown pot fi „mereu în context”.",
    "Only Markdown documents can be “always in context”.",
    "Solo i documenti Markdown possono essere «sempre nel contesto».",
    "Solo los documentos Markdown pueden estar «siempre en el contexto»."};
constexpr i18n::Text kPinnedDoc{
    "Doar documentele Markdown pot fi „mereu în context”. Transformă-l întâi în document editabil.",
    "Only Markdown documents can be “always in context”. Convert it to an editable document first.",
    "Solo i documenti Markdown possono essere «sempre nel contesto». Prima trasformalo in un "
    "documento "
    "modificabile.",
    "Solo los documentos Markdown pueden estar «siempre en el contexto». Primero conviértelo en un "
    "documento "
    "editable."};

Result<std::string> tags_json(const std::vector<std::string>& tags) {
    return to_json(tags);
}

// Two absent parents compare equal, so top-level folders count as siblings.
bool same_parent(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}

}  // namespace

namespace text {

// A run of white space becomes one space, written only once a later visible character arrives,
// which drops it at both ends. Two spaces, a, a tab, a space, b and a space give "a b".
std::string collapse_white_space(std::string_view s) {
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto [c, len] = utf8::decode(s, i);
        if (utf8::is_white_space(c)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace text

std::string folder_label() {
    return kFolderLabel.str();
}
std::string document_label() {
    return kDocumentLabel.str();
}
AppError folder_not_found() {
    return AppError::not_found(kFolderLabel.get());
}

// An over-long name is refused, not cut. The limit is inclusive and counts Unicode scalars, so a
// name of exactly max_chars passes however many bytes it takes. Line breaks and slashes become
// spaces one for one: Q1/Q2 turns into "Q1 Q2".
Result<std::string> clean_name(std::string_view raw, std::string_view label, std::size_t max_chars) {
    std::string name(util::trim(raw));
    // Replacing single bytes cannot damage UTF-8 text, because the bytes of a multi-byte character
    // all lie outside the ASCII range.
    for (char& ch : name) {
        if (ch == '\n' || ch == '\r' || ch == '/' || ch == '\\') ch = ' ';
    }
    if (name.empty()) return fail(AppError::invalid(i18n::format(kEmptyName, label)));
    if (utf8::scalar_count(name) > max_chars) return fail(AppError::invalid(i18n::format(kNameTooLong, max_chars)));
    return name;
}

std::vector<std::string> clean_tags(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    std::set<std::string> folded;
    for (const auto& tag : raw) {
        // The cap counts kept tags, so blanks and duplicates before it use up no place.
        if (out.size() >= kMaxTags) break;
        auto t = util::trim(tag);
        while (!t.empty() && t.front() == '#') t.remove_prefix(1);
        // Trimmed a second time because removing the # can uncover a space: "# sales" becomes "
        // sales" and then "sales".
        t = utf8::first_scalars(util::trim(t), kMaxTagChars);
        if (t.empty()) continue;
        // Duplicates are judged by the folded form, but the tag is stored as typed, so the first
        // spelling wins.
        if (!folded.insert(util::ro_fold(t)).second) continue;
        out.emplace_back(t);
    }
    return out;
}

// A description that is too long is shortened without an error, unlike a name. The cut is made by
// scalars, so it does not split a character's bytes.
std::string clean_description(std::string_view raw) {
    return std::string(utf8::first_scalars(util::trim(raw), kMaxDescriptionChars));
}

// folder_from_row reads these columns by position, so their order and its indexes 0 to 10 must
// change together.
const std::string_view FOLDER_COLS =
    "id, parent_id, name, description, tags, active, all_agents, sort, deleted_at, created_at, "
    "updated_at";

Result<KnowledgeFolder> folder_from_row(const Row& r) {
    KnowledgeFolder f;
    f.id = key_text(r, 0);
    // The id has to be read before this, since Cells is given it together with the table name.
    const Cells cells(r, "knowledge_folders", f.id);
    f.parent_id = cells.opt_text(1);
    f.name = cells.text(2);
    f.description = cells.text(3);
    f.tags = cells.json_or_default<std::vector<std::string>>(4);
    f.active = cells.boolean(5, true);
    f.all_agents = cells.boolean(6);
    f.sort = cells.i64(7);
    f.deleted_at = cells.opt_i64(8);
    f.created_at = cells.i64(9);
    f.updated_at = cells.i64(10);
    return f;
}

// Finds trashed folders too; code that must not touch those goes through live_folder.
Result<KnowledgeFolder> get_folder(Conn& conn, std::string_view id) {
    auto f = VT_TRY(
        conn.query_opt(fmt::format("SELECT {} FROM knowledge_folders WHERE id = ?1", FOLDER_COLS),
                       folder_from_row, id));
    if (!f) return fail(folder_not_found());
    return std::move(*f);
}

// A trashed folder gives an invalid-input error that carries its name, while a missing one stays
// "not found".
Result<KnowledgeFolder> live_folder(Conn& conn, std::string_view id) {
    auto f = VT_TRY(get_folder(conn, id));
    if (f.deleted_at) return fail(AppError::invalid(i18n::format(kFolderTrashed, f.name)));
    return f;
}

// One flat list over all parents: sort is numbered per parent, so it orders siblings only after
// the caller has grouped the rows by parent_id. The folded name breaks ties.
Result<std::vector<KnowledgeFolder>> list_folders(Conn& conn) {
    return conn.query_all(fmt::format("SELECT {} FROM knowledge_folders WHERE deleted_at IS NULL "
                                      "ORDER BY sort ASC, ro_fold(name) ASC",
                                      FOLDER_COLS),
                          folder_from_row);
}

// Trashed folders are included, which create_folder and move_nodes need so that their walks can
// follow parent links that pass through one.
Result<std::vector<KnowledgeFolder>> list_all_folders(Conn& conn) {
    return conn.query_all(
        fmt::format("SELECT {} FROM knowledge_folders ORDER BY sort ASC, ro_fold(name) ASC",
                    FOLDER_COLS),
        folder_from_row);
}

FolderMap folder_map(const std::vector<KnowledgeFolder>& folders) {
    FolderMap map;
    for (const auto& f : folders) map.emplace(f.id, f);
    return map;
}

// Counts levels from the top, the folder included: with C in B in A, C gives 3 and A gives 1. An
// id that is not in the map gives 1, and a parent missing from the map still counts as a level.
// The result is at most kMaxWalk + 1, that is 65.
std::uint32_t depth(const FolderMap& map, std::string_view id) {
    std::uint32_t d = 1;
    auto it = map.find(std::string(id));
    // Each step moves one level up; a cycle simply runs into the bound.
    while (it != map.end() && it->second.parent_id) {
        if (d > kMaxWalk) return kMaxWalk + 1;
        ++d;
        it = map.find(*it->second.parent_id);
    }
    return std::min(d, kMaxWalk + 1);
}

namespace {
// Turns the parent links around in one pass, so that a walk downward need not scan the whole map
// for every folder. Top-level folders do not appear as anyone's child.
std::multimap<std::string, std::string> children_index(const FolderMap& map) {
    std::multimap<std::string, std::string> children;
    for (const auto& [id, f] : map) {
        if (f.parent_id) children.emplace(*f.parent_id, id);
    }
    return children;
}
}  // namespace

// The folder itself is level 1, so a leaf gives 1 and a folder whose deepest descendants are
// grandchildren gives 3. Trashed descendants count when the map holds them.
std::uint32_t subtree_height(const FolderMap& map, std::string_view id) {
    // Levels of a breadth-first walk; a folder is entered once, so a cycle ends the walk.
    const auto children = children_index(map);
    std::set<std::string> seen{std::string(id)};
    std::vector<std::string> level{std::string(id)};
    std::uint32_t height = 0;
    while (!level.empty()) {
        ++height;
        std::vector<std::string> next;
        for (const auto& parent : level) {
            auto [b, e] = children.equal_range(parent);
            for (auto it = b; it != e; ++it) {
                if (seen.insert(it->second).second) next.push_back(it->second);
            }
        }
        level = std::move(next);
    }
    return height;
}

// The id comes first, even when the map does not hold it, and a folder comes before its own
// descendants.
std::vector<std::string> subtree(const FolderMap& map, std::string_view id) {
    const auto children = children_index(map);
    std::vector<std::string> out{std::string(id)};
    std::set<std::string> seen{std::string(id)};
    // `out` is both result and queue: folders appended here are visited by the same loop. It runs
    // by index because push_back may move the vector's storage.
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [b, e] = children.equal_range(out[i]);
        for (auto it = b; it != e; ++it) {
            if (seen.insert(it->second).second) out.push_back(it->second);
        }
    }
    return out;
}

// With C in B in A, the id of C gives "A / B / C": names are gathered from the bottom up and
// written in reverse. No id gives an empty path, and a parent missing from the map ends the walk,
// so the path then starts at the highest folder found.
std::string folder_path(const FolderMap& map, const std::optional<std::string>& id) {
    if (!id) return {};
    std::vector<std::string_view> names;
    std::optional<std::string> cur = id;
    while (cur && names.size() < kMaxWalk + 1) {
        auto it = map.find(*cur);
        if (it == map.end()) break;
        names.push_back(it->second.name);
        cur = it->second.parent_id;
    }
    std::string out;
    for (auto n = names.rbegin(); n != names.rend(); ++n) {
        // clean_name replaces slashes in names, so for names that went through it a slash in the
        // path is a separator.
        if (!out.empty()) out += " / ";
        out += *n;
    }
    return out;
}

// `IS` lets an absent parent match NULL, where `=` would match nothing, so top-level folders are
// compared with each other. except_id leaves out the folder being renamed or moved; otherwise it
// could collide with its own name.
Result<bool> sibling_taken(Conn& conn, const std::optional<std::string>& parent_id,
                           std::string_view name, const std::optional<std::string>& except_id) {
    const auto n = VT_TRY(conn.query_i64(
        "SELECT count(*) FROM knowledge_folders WHERE deleted_at IS NULL AND parent_id IS ?1 "
        "AND ro_fold(name) = ro_fold(?2) AND (?3 IS NULL OR id <> ?3)",
        parent_id, name, except_id));
    return n > 0;
}

// Gives the place after the last sibling: sorts 0, 1 and 4 give 5. Without siblings MAX is NULL,
// and so is NULL + 1, which COALESCE turns into 0. Trashed siblings count as well.
Result<std::int64_t> next_sort(Conn& conn, const std::optional<std::string>& parent_id) {
    return conn.query_i64(
        // A sort stored as anything but an integer counts as none (a text is the greatest value
        // and, plus one, gave 1 again or a real that the read refuses).
        "SELECT COALESCE(MAX(CASE WHEN typeof(sort) = 'integer' THEN sort END) + 1, 0) FROM knowledge_folders "
        "WHERE parent_id IS ?1",
        parent_id);
}

Result<KnowledgeFolder> create_folder(Conn& conn, std::string_view raw_name,
                                      const std::optional<std::string>& parent_id) {
    const auto name = VT_TRY(clean_name(raw_name, folder_label()));
    if (parent_id) {
        // Called for its errors only: the parent must exist and not be in the trash.
        VT_TRY(live_folder(conn, *parent_id));
        const auto map = folder_map(VT_TRY(list_all_folders(conn)));
        // The new folder would sit one level below its parent, so a parent already at MAX_DEPTH
        // cannot take one.
        if (depth(map, *parent_id) >= MAX_DEPTH)
            return fail(AppError::invalid(i18n::format(kNesting, MAX_DEPTH)));
    }
    if (VT_TRY(sibling_taken(conn, parent_id, name, std::nullopt))) {
        return fail(AppError::invalid(i18n::format(kNameTakenHere, name)));
    }
    const std::string id = util::new_uuid();
    const auto now = util::now_ms();
    const auto sort = VT_TRY(next_sort(conn, parent_id));
    VT_CHECK(conn.execute(
        "INSERT INTO knowledge_folders (id, parent_id, name, sort, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        id, parent_id, name, sort, now));
    // Read back because the insert names only some columns; the others hold what the table gave
    // them.
    return get_folder(conn, id);
}

// A field absent from the patch stays as it is, and each present one is written by its own
// statement.
Result<KnowledgeFolder> update_folder(Conn& conn, std::string_view id,
                                      const KnowledgeNodePatch& patch) {
    const auto folder = VT_TRY(live_folder(conn, id));
    if (patch.name) {
        const auto name = VT_TRY(clean_name(*patch.name, folder_label()));
        // The folder's own id is excluded, so saving its present name again is not refused.
        if (VT_TRY(sibling_taken(conn, folder.parent_id, name, folder.id))) {
            return fail(AppError::invalid(i18n::format(kNameTakenHere, name)));
        }
        VT_CHECK(conn.execute("UPDATE knowledge_folders SET name = ?2 WHERE id = ?1", id, name));
    }
    if (patch.description) {
        VT_CHECK(conn.execute("UPDATE knowledge_folders SET description = ?2 WHERE id = ?1", id,
                              clean_description(*patch.description)));
    }
    if (patch.tags) {
        VT_CHECK(conn.execute("UPDATE knowledge_folders SET tags = ?2 WHERE id = ?1", id,
                              VT_TRY(tags_json(clean_tags(*patch.tags)))));
    }
    if (patch.active)
        VT_CHECK(conn.execute("UPDATE knowledge_folders SET active = ?2 WHERE id = ?1", id,
                              *patch.active));
    if (patch.all_agents) {
        VT_CHECK(conn.execute("UPDATE knowledge_folders SET all_agents = ?2 WHERE id = ?1", id,
                              *patch.all_agents));
    }
    // Folders are never pinned; the enclosing transaction undoes the writes above.
    if (patch.pinned) return fail(AppError::invalid(kPinnedFolder.str()));
    // Reached for an empty patch too, which then changes nothing but this time.
    VT_CHECK(conn.execute("UPDATE knowledge_folders SET updated_at = ?2 WHERE id = ?1", id,
                          util::now_ms()));
    return get_folder(conn, id);
}

// Unlike update_folder, this makes no check for another document of the same name in the folder.
Result<models::Document> update_doc(Conn& conn, std::string_view id,
                                    const KnowledgeNodePatch& patch) {
    const auto doc = VT_TRY(documents::get(conn, id));
    if (doc.deleted_at) return fail(AppError::invalid(kDocTrashedEdit.str()));
    if (patch.name) {
        VT_CHECK(conn.execute("UPDATE documents SET name = ?2 WHERE id = ?1", id,
                              VT_TRY(clean_name(*patch.name, document_label(), text_bounds::kDocumentNameChars))));
    }
    if (patch.description) {
        VT_CHECK(conn.execute("UPDATE documents SET description = ?2 WHERE id = ?1", id,
                              clean_description(*patch.description)));
    }
    if (patch.tags) {
        VT_CHECK(conn.execute("UPDATE documents SET tags = ?2 WHERE id = ?1", id,
                              VT_TRY(tags_json(clean_tags(*patch.tags)))));
    }
    if (patch.active)
        VT_CHECK(conn.execute("UPDATE documents SET active = ?2 WHERE id = ?1", id, *patch.active));
    if (patch.all_agents) {
        VT_CHECK(conn.execute("UPDATE documents SET all_agents = ?2 WHERE id = ?1", id,
                              *patch.all_agents));
    }
    if (patch.pinned) {
        // Only pinning is limited to Markdown; unpinning is accepted for other kinds too. The kind
        // comes from the row read at the start.
        if (*patch.pinned && doc.kind != models::DocKind::md)
            return fail(AppError::invalid(kPinnedDoc.str()));
        VT_CHECK(conn.execute("UPDATE documents SET pinned = ?2 WHERE id = ?1", id, *patch.pinned));
    }
    VT_CHECK(
        conn.execute("UPDATE documents SET modified_at = ?2 WHERE id = ?1", id, util::now_ms()));
    return documents::get(conn, id);
}

// The map is read once and not updated between moves. The target's depth stays right all the same,
// because moving a folder that lies on the target's own path is refused. The name and sort queries
// do see earlier moves, so of two equally named folders from different parents the second is
// refused.
Result<void> move_nodes(Conn& conn, const std::vector<KnowledgeNodeRef>& nodes,
                        const std::optional<std::string>& target_id) {
    const auto map = folder_map(VT_TRY(list_all_folders(conn)));
    // 0 stands for the top level, so a folder of height 2 moved there takes up 2 levels.
    std::uint32_t target_depth = 0;
    if (target_id) {
        VT_TRY(live_folder(conn, *target_id));
        target_depth = depth(map, *target_id);
    }
    const auto now = util::now_ms();
    for (const auto& node : nodes) {
        if (node.kind == KnowledgeNodeKind::doc) {
            const auto doc = VT_TRY(documents::get(conn, node.id));
            if (doc.deleted_at)
                return fail(AppError::invalid(i18n::format(kDocTrashedMove, doc.name)));
            // Documents have no depth or name check here, and one that is already in the target
            // still gets a new modified_at.
            VT_CHECK(
                conn.execute("UPDATE documents SET folder_id = ?2, modified_at = ?3 WHERE id = ?1",
                             node.id, target_id, now));
            continue;
        }
        auto it = map.find(node.id);
        if (it == map.end()) return fail(folder_not_found());
        const auto& folder = it->second;
        if (folder.deleted_at)
            return fail(AppError::invalid(i18n::format(kFolderTrashed, folder.name)));
        if (target_id) {
            // Upward from the target: meeting the node means a move into itself or below it.
            std::optional<std::string> cur = target_id;
            // With C in B in A, moving A into C looks at C, then B, then A, and is refused at the
            // third. Moving a folder into itself is caught at the first look.
            for (std::uint32_t steps = 0; cur && steps <= kMaxWalk; ++steps) {
                if (*cur == folder.id)
                    return fail(AppError::invalid(i18n::format(kIntoItself, folder.name)));
                auto up = map.find(*cur);
                if (up == map.end()) break;
                cur = up->second.parent_id;
            }
        }
        // The deepest descendant lands at the target's depth plus the height of the moved subtree:
        // height 2 under a target at depth 3 reaches level 5.
        if (subtree_height(map, folder.id) + target_depth > MAX_DEPTH) {
            return fail(AppError::invalid(i18n::format(kNesting, MAX_DEPTH)));
        }
        // A folder already in the target keeps its sort and updated_at, so repeating a move does
        // not push it to the end.
        if (same_parent(folder.parent_id, target_id)) continue;
        if (VT_TRY(sibling_taken(conn, target_id, folder.name, folder.id))) {
            return fail(AppError::invalid(i18n::format(kNameTakenThere, folder.name)));
        }
        // Asked again for each folder, so folders moved together line up in the order of `nodes`,
        // for example as 5, 6 and 7.
        const auto sort = VT_TRY(next_sort(conn, target_id));
        VT_CHECK(conn.execute(
            "UPDATE knowledge_folders SET parent_id = ?2, sort = ?3, updated_at = ?4 WHERE id = ?1",
            folder.id, target_id, sort, now));
    }
    return {};
}

// The transaction makes a patch all or nothing: if a later field is refused, the fields written
// before it are undone.
Result<void> knowledge_update(Db& db, const KnowledgeNodeRef& node,
                              const KnowledgeNodePatch& patch) {
    return db.tx([&](Conn& c) -> Result<void> {
        if (node.kind == KnowledgeNodeKind::doc) {
            VT_TRY(update_doc(c, node.id, patch));
        } else {
            VT_TRY(update_folder(c, node.id, patch));
        }
        return {};
    });
}

// One refused node also undoes the moves of the nodes before it.
Result<void> knowledge_move(Db& db, const std::vector<KnowledgeNodeRef>& nodes,
                            const std::optional<std::string>& folder_id) {
    return db.tx([&](Conn& c) { return move_nodes(c, nodes, folder_id); });
}

// The position in `ids` becomes the sort, starting at 0. An id that matches no row changes nothing
// and gives no error, and a repeated id ends with its last position. Folders left out keep their
// old sort and may then tie with a listed one, which the listing settles by name.
Result<void> folder_reorder(Db& db, const std::vector<std::string>& ids) {
    return db.tx([&](Conn& c) -> Result<void> {
        auto st = VT_TRY(c.prepare("UPDATE knowledge_folders SET sort = ?2 WHERE id = ?1"));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // SQLite refuses to bind new values to a statement that has been stepped and not
            // reset.
            VT_CHECK(st.reset());
            VT_CHECK(st.bind_all(ids[i], static_cast<std::int64_t>(i)));
            // Stepping is what runs the update; it returns no rows, so the body stays empty.
            while (VT_TRY(st.step())) {
            }
        }
        return {};
    });
}

}  // namespace vortell::db::knowledge
