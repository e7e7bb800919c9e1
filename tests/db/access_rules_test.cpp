/*
 * Checks how an agent's allow and deny rules, the all_agents flags and the nesting of folders
 * decide which documents it may use. The first tests need no database: small helpers build
 * folders, documents and rules, an AccessTree is made from them, and its answers are compared with
 * the expected ones. The last test saves rules through agent_set_knowledge and reads the stored
 * rows back, so it also covers what is dropped on the way to the table. Repeated rules are treated
 * differently by rules_map, where the later one counts, and by clean_rules, where the first one
 * stays.
 */
#include "db/access.h"
#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

using knowledge::AccessTree;
using knowledge::KnowledgeFolder;
using models::Document;
using models::KnowledgeNodeKind;
using models::KnowledgeRule;

// A parent of nullopt makes a top-level folder. Fields not set here keep their defaults, so a test
// that needs an inactive or trashed folder changes the result afterwards.
KnowledgeFolder fold(std::string id, std::optional<std::string> parent, bool all_agents = false) {
    KnowledgeFolder f;
    f.id = std::move(id);
    f.parent_id = std::move(parent);
    // Copied from f.id, since the parameter has already been moved from.
    f.name = f.id;
    f.all_agents = all_agents;
    return f;
}

Document docu(std::string id, std::optional<std::string> folder, bool all_agents = false) {
    Document d;
    d.id = std::move(id);
    d.name = d.id;
    d.folder_id = std::move(folder);
    d.all_agents = all_agents;
    return d;
}

KnowledgeRule folder_rule(std::string id, bool allow) {
    return {KnowledgeNodeKind::folder, std::move(id), allow};
}
KnowledgeRule doc_rule(std::string id, bool allow) {
    return {KnowledgeNodeKind::doc, std::move(id), allow};
}

// One document, the folders above it and one agent's rules, with the answer expected from both
// ways of asking the tree.
struct AllowCase {
    const char* what;
    std::vector<KnowledgeFolder> folders;  // top first
    Document doc;
    std::vector<KnowledgeRule> rules;
    bool allowed;
};

// The cases fix the order of the walk: a node's own rule, then its all_agents flag, then the
// folder above. With "up" denied and "near" allowed, a document in "near" is decided at "near" and
// the deny is not reached. A walk that finds nothing ends in a denial.
TEST(AccessTreeDecisions, NearestRuleOrFlagDecides) {
    const AllowCase cases[] = {
        {"deny rule beats the document's all_agents",
         {},
         docu("d", std::nullopt, true),
         {doc_rule("d", false)},
         false},
        {"allow rule without flags", {}, docu("d", std::nullopt), {doc_rule("d", true)}, true},
        {"allow on the nearer folder beats deny above",
         {fold("up", std::nullopt), fold("near", "up")},
         docu("d", "near"),
         {folder_rule("up", false), folder_rule("near", true)},
         true},
        {"deny on the nearer folder beats allow above",
         {fold("up", std::nullopt), fold("near", "up")},
         docu("d", "near"),
         {folder_rule("up", true), folder_rule("near", false)},
         false},
        {"document's all_agents beats a deny on its folder",
         {fold("f", std::nullopt)},
         docu("d", "f", true),
         {folder_rule("f", false)},
         true},
        {"deny rule on a folder beats that folder's all_agents",
         {fold("f", std::nullopt, true)},
         docu("d", "f"),
         {folder_rule("f", false)},
         false},
        {"another agent without rules gets the folder's all_agents",
         {fold("f", std::nullopt, true)},
         docu("d", "f"),
         {},
         true},
        {"nothing on the way up denies", {fold("f", std::nullopt)}, docu("d", "f"), {}, false},
        {"no folder, no rule, no flag", {}, docu("d", std::nullopt), {}, false},
        {"a folder missing from the map ends the walk", {}, docu("d", "ghost"), {}, false},
        {"later rule of a repeated node counts",
         {},
         docu("d", std::nullopt),
         {doc_rule("d", false), doc_rule("d", true)},
         true},
    };
    for (const auto& c : cases) {
        // The tree holds just this document, so effective() can return one id or none, and its
        // size can stand for the yes or no answer.
        AccessTree tree({c.doc}, knowledge::folder_map(c.folders));
        EXPECT_EQ(tree.allowed(c.doc, knowledge::rules_map(c.rules)), c.allowed) << c.what;
        EXPECT_EQ(tree.effective(c.rules).size(), c.allowed ? 1u : 0u) << c.what;
    }
}

// Every node here carries all_agents, so access is granted throughout and only the state of a node
// can remove a document from the result.
TEST(AccessTreeDecisions, UsableNeedsLiveActiveNodesAllTheWayUp) {
    auto inactive = fold("inactive", std::nullopt, true);
    inactive.active = false;
    auto trashed_top = fold("trashed", std::nullopt, true);
    trashed_top.deleted_at = 5;
    // Live and active itself; a document in it must still drop out, because the folder one level
    // further up is in the trash.
    const auto mid = fold("mid", "trashed", true);
    auto gone = docu("gone", std::nullopt, true);
    gone.deleted_at = 1;
    auto off = docu("off", std::nullopt, true);
    off.active = false;
    const std::vector<Document> docs{
        docu("in_inactive", "inactive", true), docu("under_trash", "mid", true), gone, off,
        docu("ok", std::nullopt, true),        docu("b", std::nullopt, true)};
    AccessTree tree(docs, knowledge::folder_map({inactive, trashed_top, mid}));
    // The ids come back sorted: "ok" was given before "b".
    EXPECT_EQ(tree.effective({}), (std::vector<std::string>{"b", "ok"}));
}

TEST(AccessTreeDecisions, DocPath) {
    // No documents are needed in the tree, because doc_path takes the document as an argument and
    // looks up folders only.
    AccessTree tree({}, knowledge::folder_map({fold("A", std::nullopt), fold("B", "A")}));
    EXPECT_EQ(tree.doc_path(docu("Price list", "B")), "A / B / Price list");
    EXPECT_EQ(tree.doc_path(docu("Top", std::nullopt)), "Top");
    EXPECT_EQ(tree.doc_path(docu("Lost", "ghost")), "Lost");
}

TEST(AccessRules, CleanUpDropsBlankAndRepeatedIds) {
    std::vector<KnowledgeRule> rules{doc_rule(" ", true), doc_rule("a", true),
                                     folder_rule("a", false), folder_rule("b", false)};
    // The two rules for "a" differ in kind, yet the second goes: ids are compared without their
    // kind, and the first rule stays.
    knowledge::clean_rules(rules);
    EXPECT_EQ(rules, (std::vector<KnowledgeRule>{doc_rule("a", true), folder_rule("b", false)}));
}

class AccessStore : public test::StoreTest {};

TEST_F(AccessStore, RulesAreStoredOncePerExistingNode) {
    const auto a = agent("A");
    const auto f = folder("F");
    const auto d = doc("D", f);
    const auto t = doc("T");
    // Trashed directly in the table, so that a rule can name a document that exists but is not
    // usable.
    exec("UPDATE documents SET deleted_at = 1 WHERE id = '" + t + "'");
    // A known old time makes the change by the save visible below.
    exec("UPDATE agents SET updated_at = 1");
    const auto agent_after = VT_OK(
        knowledge::agent_set_knowledge(*db, a,
                                       {doc_rule(d, false), doc_rule(d, true), folder_rule(f, true),
                                        doc_rule("ghost", true), doc_rule(t, true)}));
    EXPECT_GT(agent_after.updated_at, 1);
    const auto stored = VT_OK(w([&](Conn& c) { return knowledge::rules(c, a); }));
    EXPECT_EQ(stored.size(), 3u);  // the first of d, f, and the trashed t; not the ghost
    // Strictly rising ids prove both the sort order and that no node is stored twice.
    for (std::size_t i = 1; i < stored.size(); ++i)
        EXPECT_LT(stored[i - 1].node_id, stored[i].node_id);
    // The denied document under an allowed folder stays out; the trashed one is not usable.
    EXPECT_TRUE(agent_after.input.knowledge_doc_ids.empty());

    auto unknown = knowledge::agent_set_knowledge(*db, "nobody", {folder_rule(f, true)});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::not_found);
    // The refused call leaves no rule rows behind for the unknown agent.
    EXPECT_EQ(n("SELECT count(*) FROM knowledge_access WHERE agent_id = 'nobody'"), 0);
}

}  // namespace
}  // namespace vortell::db
