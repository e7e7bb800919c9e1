#include "db/knowledge_steps.h"

#include "db/access.h"
#include "db/settings.h"
#include "db/versions.h"
#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

using knowledge_steps::DocGenerations;
using models::Chunk;
using models::DocStatus;

class KnowledgeSteps : public test::StoreTest {
  protected:
    DocGenerations gens;
    std::vector<Chunk> two() {
        return {Chunk{"", 0, std::nullopt, "a", {1.0f}, std::nullopt},
                Chunk{"", 1, std::nullopt, "b", {2.0f}, std::nullopt}};
    }
    DocStatus status(const std::string& id) {
        return VT_OK(w([&](Conn& c) { return documents::get(c, id); })).status;
    }
};

TEST_F(KnowledgeSteps, StaleIndexingGenerationWritesNothing) {
    const auto id = doc("D");
    const auto started = gens.current(id);
    gens.bump(id);  // a save replaced the text while the run was embedding
    VT_OK(w([&](Conn& c) { return documents::mark_saved(c, id, 3); }));
    EXPECT_FALSE(VT_OK(knowledge_steps::commit_chunks(*db, gens, id, started, two(), "e5")));
    EXPECT_FALSE(VT_OK(knowledge_steps::commit_empty(*db, gens, id, started)));
    EXPECT_FALSE(VT_OK(knowledge_steps::commit_failure(*db, gens, id, started, "boom")));
    EXPECT_EQ(status(id), DocStatus::pending);
    EXPECT_EQ(n("SELECT count(*) FROM chunks"), 0);

    // The run queued by the save carries the new generation and writes.
    EXPECT_TRUE(VT_OK(knowledge_steps::commit_chunks(*db, gens, id, gens.current(id), two(), "e5")));
    EXPECT_EQ(status(id), DocStatus::indexed);
    // Recorded with the passages, in the same step: a search never sees them without their model.
    EXPECT_EQ(VT_OK(knowledge_steps::doc_models(*db)).at(id), "e5");
    EXPECT_EQ(VT_OK(knowledge_steps::document_texts(*db)).at(id), "a\nb");
    // A current run whose write fails reports it.
    auto failed = knowledge_steps::commit_chunks(*db, gens, "missing", gens.current("missing"), {}, "e5");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::not_found);
}

// A document too large for one batch: taken out of searches, its old passages deleted and the new
// ones written batch by batch, then shown in one step; a save overtaking the run between two
// batches stops it, and the newer run replaces what it left.
TEST_F(KnowledgeSteps, LargeDocumentsAreWrittenInBatches) {
    const auto id = doc("Mare");
    auto many = [](int n, float v) {
        std::vector<Chunk> out;
        for (int i = 0; i < n; ++i) out.push_back(Chunk{"", static_cast<std::uint32_t>(i), std::nullopt, "t" + std::to_string(i), {v, v}, std::nullopt});
        return out;
    };
    const knowledge_steps::BatchSizes tiny{.delete_rows = 2, .write_bytes = 40};  // 4 passages a batch
    auto searchable = [&] { return VT_OK(w([&](Conn& c) { return documents::chunks(c, std::nullopt); })).size(); };
    EXPECT_TRUE(VT_OK(knowledge_steps::commit_chunks(*db, gens, id, gens.current(id), many(9, 1.0f), "e5", tiny)));
    EXPECT_EQ(status(id), DocStatus::indexed);
    EXPECT_EQ(VT_OK(knowledge_steps::doc_models(*db)).at(id), "e5");
    EXPECT_EQ(searchable(), 9u);
    EXPECT_EQ(VT_OK(w([&](Conn& c) { return documents::get(c, id); })).chunk_count, 9u);

    // Again, with another text: the old passages are gone, the new ones in order.
    EXPECT_TRUE(VT_OK(knowledge_steps::commit_chunks(*db, gens, id, gens.current(id), many(7, 2.0f), "e5", tiny)));
    const auto now = VT_OK(w([&](Conn& c) { return documents::chunks(c, std::nullopt); }));
    ASSERT_EQ(now.size(), 7u);
    EXPECT_EQ(now[6].text, "t6");
    EXPECT_EQ(now[6].embedding, (std::vector<float>{2.0f, 2.0f}));

    // A stale run writes nothing of its own; dropping takes the passages out of searches first.
    const auto started = gens.current(id);
    gens.bump(id);
    EXPECT_FALSE(VT_OK(knowledge_steps::commit_chunks(*db, gens, id, started, many(9, 3.0f), "e5", tiny)));
    EXPECT_EQ(n("SELECT count(*) FROM chunks WHERE embedding = x'0000404000004040'"), 0);
    VT_OK(knowledge_steps::drop_chunks(*db, id, tiny));
    EXPECT_EQ(n("SELECT count(*) FROM chunks"), 0);
    EXPECT_EQ(status(id), DocStatus::pending);  // an indexed document without passages is indexed again
    VT_OK(knowledge_steps::drop_chunks(*db, "missing", tiny));
}

TEST_F(KnowledgeSteps, DocModelsReadModifyWriteInOneWork) {
    EXPECT_TRUE(VT_OK(knowledge_steps::doc_models(*db)).empty());
    exec("INSERT INTO settings (key, value) VALUES ('knowledge.doc_models', 'not json')");
    EXPECT_TRUE(VT_OK(knowledge_steps::doc_models(*db)).empty());
    ASSERT_TRUE(knowledge_steps::set_doc_model(*db, "d1", std::string("e5")));
    ASSERT_TRUE(knowledge_steps::set_doc_model(*db, "d2", std::string("e5-large")));
    ASSERT_TRUE(knowledge_steps::set_doc_model(*db, "d1", std::nullopt));
    EXPECT_EQ(VT_OK(knowledge_steps::doc_models(*db)),
              (knowledge_steps::DocModels{{"d2", "e5-large"}}));

    exec(
        "CREATE TRIGGER refuse_models BEFORE UPDATE ON settings WHEN NEW.key = "
        "'knowledge.doc_models' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = knowledge_steps::set_doc_model(*db, "d3", std::string("x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::db);
}

TEST_F(KnowledgeSteps, VersionKeepingOfSaves) {
    const auto id = doc("M");
    const std::int64_t t0 = 10'000'000;
    using knowledge_steps::keep_version_on_change;
    using knowledge_steps::keep_version_on_same;
    EXPECT_FALSE(VT_OK(keep_version_on_change(*db, id, "  \n ", false, t0)));  // blank old text
    EXPECT_TRUE(VT_OK(keep_version_on_change(*db, id, "first", false, t0)));   // no version yet
    EXPECT_FALSE(VT_OK(keep_version_on_change(*db, id, "second", false, t0 + 599'999)));
    EXPECT_TRUE(VT_OK(keep_version_on_change(*db, id, "second", true, t0 + 599'999)));
    EXPECT_TRUE(VT_OK(keep_version_on_change(*db, id, "third", false, t0 + 599'999 + 600'000)));

    EXPECT_FALSE(VT_OK(keep_version_on_same(*db, id, "same", false, t0 + 2'000'000)));
    EXPECT_TRUE(VT_OK(keep_version_on_same(*db, id, "same", true, t0 + 2'000'000)));
    EXPECT_FALSE(VT_OK(keep_version_on_same(*db, id, "same", true, t0 + 2'000'001)));
    EXPECT_EQ(n("SELECT count(*) FROM doc_versions"), 4);
}

TEST_F(KnowledgeSteps, ConversionCopiesSettingsAndRules) {
    const auto a = agent("A");
    const auto src = doc("Src", std::nullopt, models::DocKind::pdf);
    const auto md = doc("Src.md");
    exec(
        "UPDATE documents SET description = 'desc', tags = '[\"x\"]', all_agents = 1 WHERE id = '" +
        src + "'");
    VT_OK(w([&](Conn& c) {
        return knowledge::set_rules(c, a, {{models::KnowledgeNodeKind::doc, src, false}});
    }));
    ASSERT_TRUE(knowledge_steps::copy_doc_settings(*db, src, md));
    const auto copied = VT_OK(w([&](Conn& c) { return documents::get(c, md); }));
    EXPECT_EQ(copied.description, "desc");
    EXPECT_EQ(copied.tags, std::vector<std::string>{"x"});
    EXPECT_TRUE(copied.all_agents);
    EXPECT_EQ(q("SELECT allow FROM knowledge_access WHERE doc_id = '" + md + "'"), "0");
    ASSERT_TRUE(knowledge_steps::copy_doc_settings(*db, src, md));  // existing rules kept
    EXPECT_FALSE(knowledge_steps::copy_doc_settings(*db, src, "nope"));

    const auto tree = VT_OK(knowledge_steps::tree(*db));
    EXPECT_EQ(tree.documents.size(), 2u);
    EXPECT_EQ(tree.pinned_max_chars, 6000u);
}

}  // namespace
}  // namespace vortell::db
