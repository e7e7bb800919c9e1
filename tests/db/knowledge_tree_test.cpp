/*
 * Checks the rules of the knowledge folder tree: how names, tags and descriptions are cleaned, and
 * what create, move, update and reorder accept. The tests change nodes through the public calls
 * and then read the rows with SQL, because a refused call must leave what it had already touched
 * as it was. Recognisable values such as 1 and 9 are written into time and sort columns first, so
 * that an unwanted write shows. The last test feeds a parent cycle to the tree walks, which must
 * end all the same.
 */
#include "db/access.h"
#include "db/trash.h"
#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

using knowledge::KnowledgeNodePatch;
using knowledge::KnowledgeNodeRef;
using models::KnowledgeNodeKind;

TEST(KnowledgeNames, CleaningRules) {
    // The error texts are translated, so the language is fixed before they are compared.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_EQ(knowledge::clean_name("  Q3/Q4\n", "The folder").value(), "Q3 Q4");
    // The ends are trimmed before slashes become spaces, so the space that replaces a final slash
    // stays. For the same reason a lone backslash gives one space and is not refused as empty.
    EXPECT_EQ(knowledge::clean_name("Notes/", "The folder").value(), "Notes ");
    EXPECT_EQ(knowledge::clean_name("\\", "The folder").value(), " ");
    EXPECT_EQ(knowledge::clean_name("  ", "The document").error().message,
              "The document needs a name.");
    std::string s120;
    // 120 letters of two bytes each make 240 bytes and still pass, so the limit counts characters.
    for (int i = 0; i < 120; ++i) s120 += "ș";
    EXPECT_TRUE(knowledge::clean_name(s120, "x"));
    EXPECT_EQ(knowledge::clean_name(s120 + "a", "x").error().message,
              "The name can be at most 120 characters long.");

    // The # signs and outer blanks are stripped first, then empty tags are dropped. "vip" repeats
    // "VIP" in another letter case, and the first spelling is kept.
    EXPECT_EQ(knowledge::clean_tags({"#VIP", "vip", " ##Lead ", "", "   "}),
              (std::vector<std::string>{"VIP", "Lead"}));
    std::vector<std::string> many;
    for (int i = 0; i < 25; ++i) many.push_back("t" + std::to_string(i));
    EXPECT_EQ(knowledge::clean_tags(many).size(), 20u);
    // Overlong tags and descriptions are cut, at 40 and 500 characters, where an overlong name is
    // refused.
    EXPECT_EQ(knowledge::clean_tags({std::string(50, 'a')})[0], std::string(40, 'a'));
    EXPECT_EQ(knowledge::clean_description("  " + std::string(600, 'd')), std::string(500, 'd'));
}

// Adds folder chains and a short form of the move call, which returns its Result so that tests can
// check refusals.
class KnowledgeTree : public test::StoreTest {
  protected:
    // A chain of `levels` folders, returned top first.
    std::vector<std::string> chain(int levels, const std::string& stem = "L") {
        std::vector<std::string> ids;
        std::optional<std::string> parent;
        for (int i = 1; i <= levels; ++i) {
            ids.push_back(folder(stem + std::to_string(i), parent));
            // The folder just made becomes the parent of the next, so index i of the result is at
            // depth i + 1.
            parent = ids.back();
        }
        return ids;
    }
    Result<void> move(std::vector<KnowledgeNodeRef> nodes, std::optional<std::string> target) {
        return knowledge::knowledge_move(*db, nodes, target);
    }
    static KnowledgeNodeRef f(const std::string& id) { return {KnowledgeNodeKind::folder, id}; }
    static KnowledgeNodeRef d(const std::string& id) { return {KnowledgeNodeKind::doc, id}; }
};

// The limit applies to the deepest folder of what is moved, not only to the folder named in the
// call.
TEST_F(KnowledgeTree, NestingLimitOnCreateAndMove) {
    const auto c = chain(7);
    const auto eighth = folder("L8", c.back());  // depth 8 is allowed
    ASSERT_FALSE(eighth.empty());
    // Calls create_folder directly, because the refusal itself is what the test needs to see.
    auto ninth = w([&](Conn& conn) { return knowledge::create_folder(conn, "L9", eighth); });
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().message, "Folders can be nested at most 8 levels deep.");

    const auto tall = chain(3, "T");         // height 3
    EXPECT_FALSE(move({f(tall[0])}, c[5]));  // depth 6 + 3 > 8
    EXPECT_TRUE(move({f(tall[0])}, c[4]));   // depth 5 + 3 = 8
    EXPECT_TRUE(move({f(tall[0])}, std::nullopt));
}

TEST_F(KnowledgeTree, MovesRefuseCyclesAndCollisionsAllOrNothing) {
    const auto c = chain(3);
    auto into_grandchild = move({f(c[0])}, c[2]);
    ASSERT_FALSE(into_grandchild);
    EXPECT_EQ(into_grandchild.error().message, "The folder “L1” can't be moved into itself.");
    // A folder is refused as its own target too, not only its descendants.
    EXPECT_FALSE(move({f(c[1])}, c[1]));

    // Two folders of one name from different parents: the second collides, the first is undone.
    const auto p1 = folder("P1");
    const auto p2 = folder("P2");
    const auto target = folder("Target");
    const auto a = folder("Same", p1);
    const auto b = folder("same", p2);
    // "Same" moves first and is then in the way of "same", as names are compared without regard to
    // case.
    auto clash = move({f(a), f(b)}, target);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "There's already a folder “same” there.");
    // The first move had succeeded inside the call, so the old parent here proves that it was
    // rolled back.
    EXPECT_EQ(q("SELECT parent_id FROM knowledge_folders WHERE id = '" + a + "'"), p1);

    // Moving to the parent it already has writes nothing; a document is rewritten anyway.
    exec("UPDATE knowledge_folders SET updated_at = 1, sort = 9 WHERE id = '" + a + "'");
    const auto doc_id = doc("D", p1);
    exec("UPDATE documents SET modified_at = 1");
    ASSERT_TRUE(move({f(a), d(doc_id)}, p1));
    EXPECT_EQ(q("SELECT updated_at || '/' || sort FROM knowledge_folders WHERE id = '" + a + "'"),
              "1/9");
    EXPECT_GT(n("SELECT modified_at FROM documents"), 1);

    // An empty move into a trashed folder still checks the target.
    exec("UPDATE knowledge_folders SET deleted_at = 5 WHERE id = '" + target + "'");
    auto trashed = move({}, target);
    ASSERT_FALSE(trashed);
    EXPECT_EQ(trashed.error().message, "The folder “Target” is in the Trash.");
}

// A patch is applied whole or not at all: a valid new name is lost when another field of the same
// patch is refused.
TEST_F(KnowledgeTree, EditsAreAllOrNothing) {
    const auto a = folder("Alpha");
    KnowledgeNodePatch p;
    p.name = "Beta";
    // Even false is refused for a folder; the presence of the field counts, not its value.
    p.pinned = false;
    auto r = knowledge::knowledge_update(*db, f(a), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Only Markdown documents can be “always in context”.");
    EXPECT_EQ(q("SELECT name FROM knowledge_folders"), "Alpha");

    folder("Gamma");
    KnowledgeNodePatch rename;
    rename.name = "GAMMA";
    EXPECT_FALSE(knowledge::knowledge_update(*db, f(a), rename));
    // The collision check has to leave out the folder being renamed, or a change of letter case
    // would be impossible.
    rename.name = "ALPHA";  // its own name in other letter case
    EXPECT_TRUE(knowledge::knowledge_update(*db, f(a), rename));

    const auto txt = doc("T", std::nullopt, models::DocKind::txt);
    KnowledgeNodePatch pin;
    pin.pinned = true;
    EXPECT_FALSE(knowledge::knowledge_update(*db, d(txt), pin));
    // Unlike a folder, a text document may be given false, which asks for nothing it can't have.
    pin.pinned = false;
    EXPECT_TRUE(knowledge::knowledge_update(*db, d(txt), pin));
    pin.pinned = true;
    EXPECT_TRUE(knowledge::knowledge_update(*db, d(doc("M")), pin));
}

// A document keeps the name its file came with (the store keeps 255 characters of it) through a
// rename; a folder's name stays at 120.
TEST_F(KnowledgeTree, ADocumentsNameTakesWhatTheStoreKeeps) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    std::string s255;
    // These are 510 bytes, so this limit counts characters as well.
    for (int i = 0; i < 255; ++i) s255 += "ș";
    const auto txt = doc("T", std::nullopt, models::DocKind::txt);
    KnowledgeNodePatch rename;
    rename.name = s255;
    ASSERT_TRUE(knowledge::knowledge_update(*db, d(txt), rename));
    EXPECT_EQ(q("SELECT name FROM documents WHERE id = '" + txt + "'"), s255);
    rename.name = s255 + "a";
    auto refused = knowledge::knowledge_update(*db, d(txt), rename);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The name can be at most 255 characters long.");
    // The patch still holds the name of 256 characters, and the folder's own limit of 120 is the
    // one reported.
    auto folder_refused = knowledge::knowledge_update(*db, f(folder("F")), rename);
    ASSERT_FALSE(folder_refused);
    EXPECT_EQ(folder_refused.error().message, "The name can be at most 120 characters long.");
}

// New folders go after the highest sort among their siblings, starting from 0, and a reorder then
// writes new positions.
TEST_F(KnowledgeTree, SortPositionsAndReorder) {
    const auto parent = folder("P");
    const auto a = folder("A", parent);
    const auto b = folder("B", parent);
    EXPECT_EQ(q("SELECT sort FROM knowledge_folders WHERE id = '" + a + "'"), "0");
    EXPECT_EQ(q("SELECT sort FROM knowledge_folders WHERE id = '" + b + "'"), "1");
    // Puts the highest position on a trashed folder. C then gets 5 + 1 = 6, so trashed siblings
    // count and a restored folder won't share its position.
    exec("UPDATE knowledge_folders SET sort = 5, deleted_at = 1 WHERE id = '" + b + "'");
    EXPECT_EQ(q("SELECT sort FROM knowledge_folders WHERE id = '" + folder("C", parent) + "'"),
              "6");
    exec("UPDATE knowledge_folders SET deleted_at = NULL");
    // An id that names no folder is passed over without failing the call. C isn't in the list and
    // stays behind the two that are.
    ASSERT_TRUE(knowledge::folder_reorder(*db, {b, a, "unknown"}));
    const auto listed = VT_OK(w([&](Conn& c) { return knowledge::list_folders(c); }));
    std::vector<std::string> names;
    for (const auto& fo : listed) {
        if (fo.parent_id == parent) names.push_back(fo.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C"}));
}

// A and B become each other's parent, so a walk up or down without a stop condition would never
// return.
TEST_F(KnowledgeTree, WalksEndOnACycleInDamagedData) {
    const auto a = folder("A");
    const auto b = folder("B", a);
    const auto docid = doc("D", b);
    exec("UPDATE knowledge_folders SET parent_id = '" + b + "' WHERE id = '" + a + "'");
    const auto map =
        knowledge::folder_map(VT_OK(w([&](Conn& c) { return knowledge::list_all_folders(c); })));
    // No top is ever reached, so the walk up ends at its own bound and reports 65.
    EXPECT_EQ(knowledge::depth(map, a), 65u);
    // Each folder is visited once although the links lead back to the start.
    EXPECT_EQ(knowledge::subtree(map, a).size(), 2u);
    EXPECT_EQ(knowledge::subtree_height(map, a), 2u);
    EXPECT_FALSE(knowledge::folder_path(map, a).empty());
    const auto tree = VT_OK(w([&](Conn& c) { return knowledge::AccessTree::load(c); }));
    EXPECT_TRUE(tree.effective({}).empty());
    // The rule names only A, while D sits in B: access still reaches down through the cycle and
    // yields the document once.
    EXPECT_EQ(tree.effective({{KnowledgeNodeKind::folder, a, true}}),
              std::vector<std::string>{docid});
    // A move into the cycle is refused, not looped on.
    EXPECT_FALSE(move({f(a)}, b));
    EXPECT_TRUE(w([&](Conn& c) { return knowledge::trash_list(c); }));
}

}  // namespace
}  // namespace vortell::db
