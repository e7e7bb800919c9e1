// What a call's agent gets of the knowledge base: the documents its rules give it (and searches
// that never reach beyond them), and the block of pinned documents and described ones appended
// to its prompt, with every "{{" from the owner's files broken up.
#include "knowledge/agent_block.h"
#include "knowledge/service_support.h"

namespace vortell::knowledge::testing {
namespace {

using models::KnowledgeNodeKind;
using models::KnowledgeRule;
namespace dk = db::knowledge;

TEST(Inert, BreaksEveryRunOfBraces) {
    const std::pair<std::string, std::string> cases[] = {
        {"{{nume}}", "{ {nume} }"},
        {"{{{x}}}", "{ { {x} } }"},
        {"{ {a} }", "{ {a} }"},
        {"a{b}c", "a{b}c"},
        {"{{#interval 09:00-18:00}}", "{ {#interval 09:00-18:00} }"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(inert(in), out) << in;
        EXPECT_EQ(inert(in).find("{{"), std::string::npos);
        EXPECT_EQ(inert(in).find("}}"), std::string::npos);
    }
}

class AgentBlock : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        start();
    }
    std::string md(const std::string& name, const std::optional<std::string>& folder, const std::string& text) {
        auto made = kb_->create_md(name, folder, text);
        EXPECT_TRUE(made) << made.error();
        return made ? made->id : std::string();
    }
    void patch(KnowledgeNodeKind kind, const std::string& id, dk::KnowledgeNodePatch p) {
        auto done = kb_->update({kind, id}, p);
        EXPECT_TRUE(done) << done.error();
    }
    models::AgentInput agent(std::vector<KnowledgeRule> rules, models::AgentLanguage lang = models::AgentLanguage::ro_ro) {
        models::AgentInput a;
        a.name = "Ana";
        a.prompt = "Ești agent.  \n";
        a.language = lang;
        a.knowledge_access = std::move(rules);
        a.knowledge_doc_ids = {"given-by-the-draft"};  // never trusted: the rules decide
        prepare_agent(*db_, options_.documents, a);
        return a;
    }
};

// Two agents on one knowledge base: each searches its own documents only, whatever it asks.
TEST_F(AgentBlock, EachAgentSearchesOnlyTheDocumentsItsRulesGiveIt) {
    const auto sales = kb_->folder_create("Vânzări", std::nullopt);
    const auto service = kb_->folder_create("Service", std::nullopt);
    ASSERT_TRUE(sales && service);
    const std::string offer = md("Oferta", sales->id, "Oferta de vânzare: reducere 10% la centrale termice noi.");
    const std::string repair = md("Revizii", service->id, "Revizia centralei termice costă 300 de lei.");
    const std::string hours = md("Program", std::nullopt, "Programul este de luni până vineri, 9-17.");
    patch(KnowledgeNodeKind::doc, hours, {.all_agents = true});
    for (const auto& id : {offer, repair, hours}) EXPECT_EQ(settled(id).status, models::DocStatus::indexed);

    const auto a = agent({{KnowledgeNodeKind::folder, sales->id, true}});
    const auto b = agent({{KnowledgeNodeKind::folder, service->id, true}, {KnowledgeNodeKind::doc, hours, false}});
    std::vector<std::string> a_ids{offer, hours}, b_ids{repair};
    std::sort(a_ids.begin(), a_ids.end());
    EXPECT_EQ(a.knowledge_doc_ids, a_ids);
    EXPECT_EQ(b.knowledge_doc_ids, b_ids);

    // The question is about B's document; A never sees it, B finds it first.
    const std::string question = "Cât costă revizia centralei termice?";
    auto for_a = run(kb_->search(question, a.knowledge_doc_ids, 20));
    ASSERT_TRUE(for_a) << for_a.error();
    ASSERT_FALSE(for_a->empty());
    for (const auto& h : *for_a) EXPECT_NE(h.doc_id, repair);
    auto for_b = run(kb_->search(question, b.knowledge_doc_ids, 20));
    ASSERT_TRUE(for_b);
    ASSERT_EQ(for_b->size(), 1u);
    EXPECT_EQ((*for_b)[0].doc_id, repair);

    // An agent without rules gets only what is open to all; denied that too, nothing at all, and
    // its prompt stays exactly as written.
    EXPECT_EQ(agent({}).knowledge_doc_ids, std::vector<std::string>{hours});
    const auto none = agent({{KnowledgeNodeKind::doc, hours, false}});
    EXPECT_TRUE(none.knowledge_doc_ids.empty());
    EXPECT_EQ(none.prompt, "Ești agent.  \n");
    auto nothing = run(kb_->search(question, none.knowledge_doc_ids, 5));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

TEST_F(AgentBlock, PinnedAndDescribedDocumentsJoinThePromptInert) {
    const auto folder = kb_->folder_create("{{salut}} Oferte", std::nullopt);
    ASSERT_TRUE(folder);
    patch(KnowledgeNodeKind::folder, folder->id, {.description = "  Ofertele {{curente}}  "});
    const std::string pinned = md("{{nume}} tarife", folder->id, "\n  Prețul este {{pret}} lei.\n\n");
    patch(KnowledgeNodeKind::doc, pinned, {.description = "Lista de prețuri", .pinned = true});
    md("Fără descriere", folder->id, "Nu apare în catalog.");

    const auto a = agent({{KnowledgeNodeKind::folder, folder->id, true}}, models::AgentLanguage::en_us);
    EXPECT_EQ(a.prompt,
              "Ești agent.\n\n"
              "## Reference documents (always valid)\n"
              "Use the information below directly; you do not need to search for it.\n"
              "\n### { {salut} } Oferte / { {nume} } tarife\nPrețul este { {pret} } lei.\n"
              "\n\n## Company documents\n"
              "Search them with the `cauta_in_documente` tool. What they contain and when to use them:\n"
              "- { {salut} } Oferte/: Ofertele { {curente} }\n"
              "- { {salut} } Oferte / { {nume} } tarife: Lista de prețuri\n");
}

TEST_F(AgentBlock, PinnedTextIsBoundedPerDocumentAndInAll) {
    std::vector<std::string> ids;
    for (const char* name : {"3", "1", "2"}) {
        std::string text;
        for (int i = 0; i < 8000; ++i) text += "ă";  // 2 bytes each: the limits count characters
        ids.push_back(md(name, std::nullopt, text));
        patch(KnowledgeNodeKind::doc, ids.back(), {.pinned = true, .all_agents = true});
    }
    // A pinned document of white space only takes nothing from the budget.
    const std::string blank = md("0", std::nullopt, " \n\t ");
    patch(KnowledgeNodeKind::doc, blank, {.pinned = true, .all_agents = true});

    const auto a = agent({});
    EXPECT_EQ(a.knowledge_doc_ids.size(), 4u);
    const std::string cut = "\n[…trunchiat]\n";
    std::string expected_piece;
    for (int i = 0; i < 6000; ++i) expected_piece += "ă";
    EXPECT_NE(a.prompt.find("\n### 1\n" + expected_piece + cut), std::string::npos);
    EXPECT_NE(a.prompt.find("\n### 2\n" + expected_piece + cut), std::string::npos);
    EXPECT_EQ(a.prompt.find("### 3"), std::string::npos);
    EXPECT_EQ(a.prompt.find("### 0"), std::string::npos);
    EXPECT_NE(a.prompt.find("## Documente de referință (mereu valabile)"), std::string::npos);
}

}  // namespace
}  // namespace vortell::knowledge::testing
