/*
 * Drives the knowledge base's trash through a test store: nodes go in with knowledge_trash, are
 * read back with trash_list, and leave by trash_restore or purge_nodes. The deleted_at stamp ties
 * the flow together, since rows trashed in one step share it and form one entry, while a different
 * stamp makes a separate one. Several tests therefore rewrite stamps or parent links with raw SQL
 * between steps, to build states that quick calls in a row would not give reliably. Later tests
 * cover the expiry of entries, the capped history of document versions and the preview text made
 * for a version.
 */
#include <algorithm>
#include <set>
#include <tuple>

#include "db/trash.h"
#include "db/versions.h"
#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

using knowledge::FolderDeleteMode;
using knowledge::KnowledgeNodeRef;
using models::KnowledgeNodeKind;

// Wraps the trash calls so that a test reads as a sequence of steps. trash and restore hand back
// the Result, for tests that expect a refusal; list unwraps its own.
class KnowledgeTrash : public test::StoreTest {
  protected:
    static KnowledgeNodeRef f(const std::string& id) { return {KnowledgeNodeKind::folder, id}; }
    static KnowledgeNodeRef d(const std::string& id) { return {KnowledgeNodeKind::doc, id}; }
    Result<void> trash(std::vector<KnowledgeNodeRef> nodes,
                       FolderDeleteMode mode = FolderDeleteMode::all) {
        return knowledge::knowledge_trash(*db, nodes, mode);
    }
    Result<void> restore(std::vector<KnowledgeNodeRef> nodes) {
        return knowledge::trash_restore(*db, nodes);
    }
    std::vector<knowledge::TrashItem> list() {
        return VT_OK(w([](Conn& c) { return knowledge::trash_list(c); }));
    }
    // Builds the SQL by plain concatenation, so table, column and id must come from the test
    // itself. A NULL column reads as an empty string, which is why live rows are checked against
    // "".
    std::string col(const std::string& table, const std::string& column, const std::string& id) {
        return q("SELECT " + column + " FROM " + table + " WHERE id = '" + id + "'");
    }
};

// Trashing Top alone must carry Sub, D1 and D2 with it, and restoring Top alone must bring all
// four rows back.
TEST_F(KnowledgeTrash, AllTakesTheSubtreeAsOneEntry) {
    const auto top = folder("Top");
    const auto sub = folder("Sub", top);
    const auto d1 = doc("D1", top);
    const auto d2 = doc("D2", sub);
    ASSERT_TRUE(trash({f(top)}));
    const auto items = list();
    ASSERT_EQ(items.size(), 1u);
    // D1 sits directly in Top and D2 one level down in Sub, so the count covers the whole subtree
    // and not just direct children.
    EXPECT_EQ(items[0].documents, 2u);
    // The purge time is computed from the stamp by a fixed offset, 30 × 86,400,000, so moving
    // deleted_at moves the expiry with it.
    EXPECT_EQ(items[0].purge_at, items[0].deleted_at + 2'592'000'000);
    // The nested document carries exactly the entry's stamp. That equality is what lets a restore
    // tell the rows of this entry from rows trashed at another time.
    EXPECT_EQ(col("documents", "deleted_at", d2), std::to_string(items[0].deleted_at));
    EXPECT_EQ(col("documents", "folder_id", d1), top);  // a trashed node keeps its place
    ASSERT_TRUE(restore({f(top)}));
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(n("SELECT count(*) FROM documents WHERE deleted_at IS NULL"), 2);
    EXPECT_EQ(n("SELECT count(*) FROM knowledge_folders WHERE deleted_at IS NULL"), 2);
    (void)sub;
}

// In this mode only the folder itself goes to the trash. Its live children move up one level and
// must get names that are free there.
TEST_F(KnowledgeTrash, MoveToParentRenamesChildrenThatCollide) {
    const auto parent = folder("Parent");
    const auto notes = folder("Notes", parent);
    const auto child_notes = folder("notes", notes);  // same folded name as the trashed folder
    const auto child_misc = folder("Misc", notes);
    folder("Misc", parent);
    folder("Misc (2)", parent);
    const auto live_doc = doc("Live", notes);
    const auto gone_doc = doc("Gone", notes);
    // Trashed beforehand, so that the folder holds one live and one trashed document when its
    // contents move up.
    ASSERT_TRUE(trash({d(gone_doc)}));
    ASSERT_TRUE(trash({f(notes)}, FolderDeleteMode::move_to_parent));
    // The folder being trashed still counts as holder of its name while its children are placed,
    // so "notes" collides with "Notes" and gets a number.
    EXPECT_EQ(col("knowledge_folders", "name", child_notes), "notes (2)");
    EXPECT_EQ(col("knowledge_folders", "parent_id", child_notes), parent);
    // "Misc" and "Misc (2)" both exist under Parent, so the numbering goes on to the first free
    // one, 3.
    EXPECT_EQ(col("knowledge_folders", "name", child_misc), "Misc (3)");
    EXPECT_EQ(col("documents", "folder_id", live_doc), parent);
    EXPECT_EQ(col("documents", "folder_id", gone_doc), notes);  // trashed documents stay
    EXPECT_NE(col("knowledge_folders", "deleted_at", notes), "");
    EXPECT_EQ(col("knowledge_folders", "deleted_at", child_notes), "");
}

// A folder trashed before its parent stays an entry of its own, with its own documents, and can be
// restored before or after the parent.
TEST_F(KnowledgeTrash, StampsSeparateEntriesAcrossRestore) {
    const auto parent = folder("Parent");
    const auto sub = folder("Sub", parent);
    const auto in_sub = doc("InSub", sub);
    ASSERT_TRUE(trash({f(sub)}));
    // Folder and document are moved back by the same amount. With different stamps they would no
    // longer belong to one entry, and the document count checked below would change.
    exec("UPDATE knowledge_folders SET deleted_at = deleted_at - 86400000 WHERE id = '" + sub +
         "'");
    exec("UPDATE documents SET deleted_at = deleted_at - 86400000 WHERE id = '" + in_sub + "'");
    ASSERT_TRUE(trash({f(parent)}));
    ASSERT_TRUE(trash({f(sub)}));  // already in the trash: keeps its first stamp
    auto items = list();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, parent);  // the later stamp first
    EXPECT_EQ(items[1].id, sub);
    EXPECT_EQ(items[1].location, "Parent");
    EXPECT_EQ(items[1].documents, 1u);
    // InSub lies under Parent as well, but it carries the older stamp and so is counted with Sub's
    // entry only.
    EXPECT_EQ(items[0].documents, 0u);

    // The subfolder goes to the top while its parent is still in the trash.
    ASSERT_TRUE(restore({f(sub)}));
    EXPECT_EQ(col("knowledge_folders", "parent_id", sub), "");
    EXPECT_EQ(col("documents", "deleted_at", in_sub), "");
    // Back into the trash, then the parent comes back alone and the subfolder after it.
    ASSERT_TRUE(trash({f(sub)}));
    // The restore above had put Sub at the top, so its old parent link is set again by hand to
    // test the opposite order.
    exec("UPDATE knowledge_folders SET parent_id = '" + parent + "' WHERE id = '" + sub + "'");
    // A stamp unlike the parent's makes Sub a separate entry; with an equal one, restoring the
    // parent would bring Sub back too.
    exec("UPDATE knowledge_folders SET deleted_at = 1 WHERE id = '" + sub + "'");
    ASSERT_TRUE(restore({f(parent)}));
    EXPECT_NE(col("knowledge_folders", "deleted_at", sub), "");
    ASSERT_TRUE(restore({f(sub)}));
    // The parent is live again by now, so the restored folder keeps its place instead of going to
    // the top.
    EXPECT_EQ(col("knowledge_folders", "parent_id", sub), parent);
}

// A restore must cope with what happened meanwhile: a name taken by another folder, or a home
// folder that is itself in the trash.
TEST_F(KnowledgeTrash, RestoreRenamesAndPlacesDocuments) {
    const auto old = folder("Clients");
    ASSERT_TRUE(trash({f(old)}));
    // Creating this one succeeds although "Clients" exists, because a trashed folder doesn't block
    // its name for new folders.
    folder("clients");
    folder("Clients (2)");
    ASSERT_TRUE(restore({f(old)}));
    // "clients" takes the plain name regardless of letter case and "Clients (2)" takes the next,
    // which leaves 3.
    EXPECT_EQ(col("knowledge_folders", "name", old), "Clients (3)");

    const auto live_folder = folder("Live");
    const auto dead_folder = folder("Dead");
    const auto a = doc("A", live_folder);
    const auto b = doc("B", dead_folder);
    ASSERT_TRUE(trash({d(a), d(b)}));
    // The folder goes after its document, so B is already trashed and isn't part of the folder's
    // entry.
    ASSERT_TRUE(trash({f(dead_folder)}));
    ASSERT_TRUE(restore({d(a), d(b)}));
    EXPECT_EQ(col("documents", "folder_id", a), live_folder);
    // Dead is still in the trash, so B comes back outside any folder; left in place it would be
    // live under a trashed folder.
    EXPECT_EQ(col("documents", "folder_id", b), "");

    auto missing = trash({f("nope")});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "The folder doesn't exist.");
}

TEST_F(KnowledgeTrash, PurgeIsAllOrNothingAndReturnsDocumentsOnce) {
    const auto gone = doc("Gone");
    const auto live = doc("Live");
    ASSERT_TRUE(trash({d(gone)}));
    // One live node among the references refuses the whole call. The count of 2 further down shows
    // that the trashed document wasn't deleted either.
    auto refused = knowledge::purge_nodes(*db, {d(gone), d(live)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "“Live” isn't in the Trash.");
    // What a purge would delete is known, with the same refusals, before anything is written
    // (the passages then go in batches).
    auto targets = [&](const std::vector<KnowledgeNodeRef>& nodes) {
        // Returns the raw Result, so the same helper serves both the refusal and the successful
        // case.
        return w([&](Conn& c) { return knowledge::purge_targets(c, nodes); });
    };
    EXPECT_EQ(targets({d(gone), d(live)}).error(), refused.error());
    EXPECT_EQ(n("SELECT count(*) FROM documents"), 2);

    // A document entry trashed first inside a folder entry trashed later in mode "all".
    exec("UPDATE documents SET deleted_at = deleted_at - 1000000 WHERE id = '" + gone + "'");
    const auto box = folder("Box");
    const auto inner = doc("Inner", box);
    const auto kept = doc("Kept", box);
    ASSERT_TRUE(trash({d(inner)}));
    // A stamp a little older than the one Box is about to get keeps Inner a separate entry, listed
    // between Box and Gone.
    exec("UPDATE documents SET deleted_at = deleted_at - 1000 WHERE id = '" + inner + "'");
    ASSERT_TRUE(trash({f(box)}));
    exec("UPDATE documents SET deleted_at = NULL WHERE id = '" + kept +
         "'");  // a live document under it
    std::vector<KnowledgeNodeRef> all;
    for (const auto& item : list()) all.push_back({item.kind, item.id});
    // The entries are Box, Inner and Gone, latest stamp first. Kept is live again and so makes
    // none.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, box);
    // Read before the purge, since afterwards the rows it would name no longer exist.
    const auto would = VT_OK(targets(all));
    const auto purged = VT_OK(knowledge::purge_nodes(*db, all));
    std::vector<std::string> ids;
    for (const auto& p : purged) ids.push_back(p.id);
    // Compared as sets, because the two calls need to agree on which documents go and not on their
    // order.
    EXPECT_EQ(std::set<std::string>(would.begin(), would.end()), std::set<std::string>(ids.begin(), ids.end()));
    std::vector<std::string> names;
    for (const auto& p : purged) names.push_back(p.name);
    // Inner is reachable twice, through its own entry and as a document in Box, yet it is reported
    // once.
    EXPECT_EQ(names, (std::vector<std::string>{"Inner", "Gone"}));
    // The live document survives the purge of its folder and is detached from it, so it doesn't
    // point to a deleted row.
    EXPECT_EQ(col("documents", "folder_id", kept), "");
    EXPECT_EQ(n("SELECT count(*) FROM knowledge_folders"), 0);
    EXPECT_TRUE(
        VT_OK(knowledge::purge_nodes(*db, {f(box)})).empty());  // gone already: nothing to do
}

// Folders whose parent links form a cycle (a damaged database, or one another program wrote) go
// to the trash as one entry, headed by the cycle's first id and placed at the top, and come back
// or go for good as one; a folder that is its own parent likewise.
TEST_F(KnowledgeTrash, ACycleOfFoldersIsOneEntry) {
    const auto a = folder("A");
    const auto b = folder("B", a);
    const auto c = folder("C", b);
    const auto under = folder("Under", b);
    const auto in_c = doc("InC", c);
    const auto self = folder("Self");
    const auto in_self = doc("InSelf", self);
    // Closes the ring: A is under C, C under B and B under A. Under hangs off B, outside the ring,
    // and has to travel with it.
    exec("UPDATE knowledge_folders SET parent_id = '" + c + "' WHERE id = '" + a + "'");
    exec("UPDATE knowledge_folders SET parent_id = id WHERE id = '" + self + "'");
    // Ids are not known beforehand, so the expected head is worked out here instead of being taken
    // as A.
    const std::string head = std::min({a, b, c});
    // The ring is trashed through B, which need not be its head, to show that the entry's id
    // doesn't depend on the folder the caller named.
    for (const auto& [name, trashed, entry] : {std::tuple{"the cycle", b, head}, std::tuple{"the self", self, self}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(trash({f(trashed)}));
        const auto items = list();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].id, entry);
        // InC for the ring and InSelf for the self-parent: a walk that goes round must not count a
        // document again.
        EXPECT_EQ(items[0].documents, 1u);
        EXPECT_EQ(items[0].location, "");
        ASSERT_TRUE(restore({f(entry)}));
        EXPECT_TRUE(list().empty());
        EXPECT_EQ(n("SELECT count(*) FROM knowledge_folders WHERE deleted_at IS NOT NULL"), 0);
        EXPECT_EQ(col("knowledge_folders", "parent_id", entry), "");  // the cycle is broken at its head
    }
    // Both cycles were broken by the restores, so this second round trashes ordinary trees with
    // head and self as their roots.
    ASSERT_TRUE(trash({f(head), f(self)}));
    std::vector<KnowledgeNodeRef> all;
    for (const auto& item : list()) all.push_back({item.kind, item.id});
    ASSERT_EQ(all.size(), 2u);
    const auto purged = VT_OK(knowledge::purge_nodes(*db, all));
    std::set<std::string> ids;
    for (const auto& p : purged) ids.insert(p.id);
    EXPECT_EQ(ids, (std::set<std::string>{in_c, in_self}));
    EXPECT_EQ(n("SELECT count(*) FROM knowledge_folders"), 0);
    (void)under;
}

// An entry is due at the very moment of purge_at; one unit earlier it is not.
TEST_F(KnowledgeTrash, ExpiryIsInclusive) {
    const auto a = doc("A");
    ASSERT_TRUE(trash({d(a)}));
    const auto item = list().at(0);
    EXPECT_TRUE(VT_OK(w([&](Conn& c) {
                    return knowledge::expired_entries(c, item.purge_at - 1);
                })).empty());
    EXPECT_EQ(
        VT_OK(w([&](Conn& c) { return knowledge::expired_entries(c, item.purge_at); })).size(), 1u);
}

TEST_F(KnowledgeTrash, VersionsKeepTheTwentyNewest) {
    const auto id = doc("M");
    // Times run from 1000 to 1020, so the 21st version pushes out the oldest, v0, and leaves v20
    // down to v1.
    for (int i = 0; i < 21; ++i) {
        VT_OK(w([&](Conn& c) {
            return knowledge::add_version(c, id, "v" + std::to_string(i), 1000 + i);
        }));
    }
    auto v = VT_OK(w([&](Conn& c) { return knowledge::versions(c, id); }));
    ASSERT_EQ(v.size(), 20u);
    EXPECT_EQ(v.front().preview, "v20");
    EXPECT_EQ(v.back().preview, "v1");
    // Shares the time 1020 with v20. The one added later must win the tie, and it drops v1, which
    // is why the oldest content read below is v2.
    VT_OK(w([&](Conn& c) { return knowledge::add_version(c, id, "same time", 1020); }));
    v = VT_OK(w([&](Conn& c) { return knowledge::versions(c, id); }));
    EXPECT_EQ(v.front().preview, "same time");
    EXPECT_EQ(VT_OK(w([&](Conn& c) { return knowledge::last_version_content(c, id); })),
              "same time");
    EXPECT_EQ(VT_OK(w([&](Conn& c) { return knowledge::last_version_at(c, id); })), 1020);
    const auto [doc_id, content] =
        VT_OK(w([&](Conn& c) { return knowledge::version_content(c, v.back().id); }));
    EXPECT_EQ(doc_id, id);
    EXPECT_EQ(content, "v2");
    EXPECT_EQ(w([&](Conn& c) { return knowledge::version_content(c, "x"); }).error().message,
              "The version doesn't exist.");

    std::string s10;
    // The letter takes two bytes in UTF-8, so ten of them give 20: the size is in bytes, not
    // characters.
    for (int i = 0; i < 10; ++i) s10 += "ș";
    VT_OK(w([&](Conn& c) { return knowledge::add_version(c, id, s10, 5000); }));
    EXPECT_EQ(VT_OK(w([&](Conn& c) { return knowledge::versions(c, id); })).front().size_bytes,
              20u);
}

// Exactly 140 characters pass untouched and one more brings the cut and the ellipsis. Runs of
// blanks, tabs and line breaks become one space, and those at the ends go, so blank text gives an
// empty preview.
TEST(VersionPreview, CollapsesAndCuts) {
    const std::string s140(140, 'a');
    EXPECT_EQ(knowledge::preview(s140), s140);
    EXPECT_EQ(knowledge::preview(s140 + "b"), s140 + "…");
    EXPECT_EQ(knowledge::preview("  a\t\tb\n\n c  "), "a b c");
    EXPECT_EQ(knowledge::preview(" \n "), "");
}

}  // namespace
}  // namespace vortell::db
