/*
 * Checks how a document's passages are stored, replaced, searched and removed, and how the
 * document row follows them. The embedding test needs no database; the others create documents
 * through the fixture, run store calls inside w and read the result back through the store or with
 * raw SQL. The status set on a document and its deletion mark decide whether its chunks are found
 * by a search, so several tests change one of them and then look again.
 */
#include <cstring>
#include <set>

#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

using models::Chunk;
using models::DocStatus;

TEST(EmbeddingBlob, LittleEndianF32WithoutHeader) {
    const std::vector<float> v{1.0f, -2.5f, 0.1f};
    const auto blob = documents::embedding_to_blob(v);
    ASSERT_EQ(blob.size(), 12u);
    // 1.0f is 0x3F800000, written low byte first.
    EXPECT_EQ((std::vector<std::uint8_t>(blob.begin(), blob.begin() + 4)),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    // The floats must come back equal, including 0.1f, which has no exact binary form: the blob
    // holds the float's own bits, not a rounded text.
    EXPECT_EQ(documents::blob_to_embedding(blob), v);
    EXPECT_TRUE(documents::embedding_to_blob({}).empty());

    // 384 floats of 4 bytes make 1536 bytes. With two bytes more, 1538 / 4 still gives 384 whole
    // floats, so reading drops the incomplete last one.
    std::vector<float> big(384, 0.25f);
    auto b = documents::embedding_to_blob(big);
    EXPECT_EQ(b.size(), 1536u);
    b.push_back(7);
    b.push_back(9);  // 1538 bytes: the trailing two are ignored
    EXPECT_EQ(documents::blob_to_embedding(b), big);
}

class DocumentsStore : public test::StoreTest {
  protected:
    // Builds n chunks with idx 0 to n-1, texts t0, t1 and so on, and embeddings {i, 1}. Their
    // doc_id is deliberately a wrong one: replace_chunks has to file them under the id it is
    // given, which the search test confirms.
    std::vector<Chunk> chunks_of(const std::string& id, int n) {
        std::vector<Chunk> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(Chunk{"ignored",
                                static_cast<std::uint32_t>(i),
                                std::nullopt,
                                "t" + std::to_string(i),
                                {float(i), 1.0f},
                                std::nullopt});
        }
        (void)id;
        return out;
    }
    // No list means every searchable document, while an empty list means none of them; callers
    // must not swap the two.
    std::vector<Chunk> searchable(std::optional<std::vector<std::string>> ids = std::nullopt) {
        return VT_OK(w([&](Conn& c) { return documents::chunks(c, ids); }));
    }
};

TEST_F(DocumentsStore, NewDocumentReadsBackWithDefaults) {
    const auto d = VT_OK(w([&](Conn& c) {
        return documents::insert_in(c, "Prices", models::DocKind::pdf, "/x/p.pdf", 10,
                                    std::nullopt);
    }));
    EXPECT_EQ(d.status, DocStatus::pending);
    EXPECT_EQ(d.progress, 0.0f);
    EXPECT_EQ(d.chunk_count, 0u);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.active);
    EXPECT_FALSE(d.pinned);
    EXPECT_FALSE(d.all_agents);
    EXPECT_FALSE(d.deleted_at);
    EXPECT_TRUE(d.tags.empty());
    EXPECT_EQ(d.created_at, d.updated_at);
    EXPECT_EQ(d.created_at, d.modified_at);
    EXPECT_EQ(d.size_bytes, 10u);

    // Valid JSON of the wrong shape, an object where a list belongs, reads as no tags and does not
    // make the whole document unreadable.
    exec("UPDATE documents SET tags = '{\"a\":1}'");
    EXPECT_TRUE(VT_OK(w([&](Conn& c) { return documents::get(c, d.id); })).tags.empty());
    auto missing = w([&](Conn& c) { return documents::get(c, "nope"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "The document doesn't exist.");
}

TEST_F(DocumentsStore, StatusProgressIsClamped) {
    const auto id = doc("A");
    // 1.5 is stored as 1 and, further down, -0.2 as 0, so a reader can rely on a progress between
    // 0 and 1.
    VT_OK(w([&](Conn& c) {
        return documents::set_status(c, id, DocStatus::processing, 1.5f, std::nullopt);
    }));
    EXPECT_EQ(VT_OK(w([&](Conn& c) { return documents::get(c, id); })).progress, 1.0f);
    VT_OK(w([&](Conn& c) {
        return documents::set_status(c, id, DocStatus::error, -0.2f, std::string("bad"));
    }));
    const auto d = VT_OK(w([&](Conn& c) { return documents::get(c, id); }));
    EXPECT_EQ(d.progress, 0.0f);
    EXPECT_EQ(d.error, "bad");
    // An unknown id is an error, not an update that silently touches no row.
    EXPECT_FALSE(w([&](Conn& c) {
        return documents::set_status(c, "nope", DocStatus::error, 0, std::nullopt);
    }));
}

TEST_F(DocumentsStore, ReplaceChunksAndSearchability) {
    const auto indexed = doc("indexed");
    const auto reindexing = doc("reindexing");
    const auto fresh = doc("fresh");
    const auto failed = doc("failed");
    const auto trashed = doc("trashed");
    // The fresh document is left out, so it has no chunks to offer when its status changes below.
    for (const auto& id : {indexed, reindexing, failed, trashed}) {
        VT_OK(w([&](Conn& c) { return documents::replace_chunks(c, id, chunks_of(id, 3)); }));
    }
    // Chunks of an earlier run stay searchable while a document is processed again; only an error
    // status or a deletion hides them.
    VT_OK(w([&](Conn& c) {
        return documents::set_status(c, reindexing, DocStatus::processing, 0.5f, std::nullopt);
    }));
    VT_OK(w([&](Conn& c) {
        return documents::set_status(c, fresh, DocStatus::processing, 0.5f, std::nullopt);
    }));
    VT_OK(w([&](Conn& c) {
        return documents::set_status(c, failed, DocStatus::error, 0, std::string("x"));
    }));
    // The deletion mark is set directly, leaving the chunks in place, so the search itself has to
    // skip them.
    exec("UPDATE documents SET deleted_at = 1 WHERE id = '" + trashed + "'");

    const auto all = searchable();
    // Two documents with three chunks each: indexed and reindexing. The fresh one has none, and
    // the failed and trashed ones are hidden although their rows exist.
    ASSERT_EQ(all.size(), 6u);
    std::set<std::string> docs;
    for (const auto& c : all) docs.insert(c.doc_id);
    EXPECT_EQ(docs, (std::set<std::string>{indexed, reindexing}));
    EXPECT_EQ(all[0].embedding, (std::vector<float>{0.0f, 1.0f}));

    EXPECT_TRUE(searchable(std::vector<std::string>{}).empty());
    // A long id list is one JSON parameter, not thousands of placeholders.
    std::vector<std::string> many(40000, "x");
    // The one real id comes last, after 40000 that match nothing, so a list cut short would lose
    // it. Its three chunks come back in idx order, the last with idx 2.
    many.push_back(indexed);
    const auto only = searchable(many);
    ASSERT_EQ(only.size(), 3u);
    EXPECT_EQ(only[2].doc_id, indexed);
    EXPECT_EQ(only[2].idx, 2u);

    // Replacing with no chunks still counts as a finished run: the status is indexed with a count
    // of 0, unlike mark_empty, which sets the status empty.
    VT_OK(w([&](Conn& c) { return documents::replace_chunks(c, indexed, {}); }));
    const auto d = VT_OK(w([&](Conn& c) { return documents::get(c, indexed); }));
    EXPECT_EQ(d.status, DocStatus::indexed);
    EXPECT_EQ(d.chunk_count, 0u);
    EXPECT_EQ(n("SELECT count(*) FROM chunks WHERE doc_id = '" + indexed + "'"), 0);
}

TEST_F(DocumentsStore, FailedReplaceKeepsThePreviousChunks) {
    const auto id = doc("A");
    VT_OK(w([&](Conn& c) { return documents::replace_chunks(c, id, chunks_of(id, 2)); }));
    auto dup = chunks_of(id, 2);
    dup[1].idx = 0;  // a repeated idx violates the unique key half-way through
    EXPECT_FALSE(w([&](Conn& c) { return documents::replace_chunks(c, id, dup); }));
    // The two earlier rows survive, so neither the removal of the old chunks nor the first new
    // insert outlives the failure.
    EXPECT_EQ(n("SELECT count(*) FROM chunks"), 2);
    EXPECT_FALSE(w([&](Conn& c) { return documents::replace_chunks(c, "nope", {}); }));
    EXPECT_FALSE(w([&](Conn& c) { return documents::mark_empty(c, "nope"); }));

    // Saving new content puts the document back to pending and records the new size, but leaves
    // its chunks alone.
    VT_OK(w([&](Conn& c) { return documents::mark_saved(c, id, 42); }));
    auto saved = VT_OK(w([&](Conn& c) { return documents::get(c, id); }));
    EXPECT_EQ(saved.status, DocStatus::pending);
    EXPECT_EQ(saved.chunk_count, 2u);  // the old chunks serve until the next run
    EXPECT_EQ(saved.size_bytes, 42u);

    // Here the chunks do go, because an empty document has nothing to serve.
    VT_OK(w([&](Conn& c) { return documents::mark_empty(c, id); }));
    EXPECT_EQ(n("SELECT count(*) FROM chunks"), 0);
    EXPECT_EQ(VT_OK(w([&](Conn& c) { return documents::get(c, id); })).status, DocStatus::empty);
}

TEST_F(DocumentsStore, PassageSizesCountUtf8AndBlobs) {
    const auto id = doc("A");
    // Queries anew at each call, so the same lambda serves before and after the chunks are
    // written.
    auto sizes = [&] { return VT_OK(w([&](Conn& c) { return documents::passage_sizes(c, id); })); };
    EXPECT_EQ(sizes().count, 0u);
    VT_OK(w([&](Conn& c) {
        // The text is one character but two bytes in UTF-8, so a count of characters would give 1
        // where 2 is expected. The single float makes a blob of 4 bytes.
        return documents::replace_chunks(c, id, {Chunk{id, 0, 1u, "ș", {1.0f}, std::string("H")}});
    }));
    EXPECT_EQ(sizes().count, 1u);
    EXPECT_EQ(sizes().text_bytes, 2u);
    EXPECT_EQ(sizes().embedding_bytes, 4u);
    const auto c = searchable();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].page, 1u);
    EXPECT_EQ(c[0].heading, "H");
    // Deleting the document takes its chunks along; no separate clean-up is needed.
    VT_OK(w([&](Conn& conn) { return documents::delete_document(conn, id); }));
    EXPECT_EQ(n("SELECT count(*) FROM chunks"), 0);
}

}  // namespace
}  // namespace vortell::db
