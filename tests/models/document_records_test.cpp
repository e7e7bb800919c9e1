// Document records and the data-changed event as the front end receives them.
#include "models/document.h"

#include <gtest/gtest.h>

#include "models/events.h"

namespace vortell::models {
namespace {

TEST(DocumentRecord, WritesEveryKeyInOrderWithNulls) {
    Document d;
    d.id = "0b8f3c1e-5a2d-4c6b-9e7f-1a2b3c4d5e6f";
    d.name = "Prețuri";
    d.kind = DocKind::url;
    d.source = "https://example.invalid/preturi";
    d.status = DocStatus::processing;
    // Widened to double, this float is slightly below 0.02. The writer must print the short float
    // form, not the long tail of digits.
    d.progress = 0.02f;
    // Three different times, so a value written under the wrong key shows. modified_at is kept
    // apart from updated_at and comes last.
    d.created_at = 1;
    d.updated_at = 2;
    d.modified_at = 3;
    EXPECT_EQ(json::to_text(d),
              R"({"id":"0b8f3c1e-5a2d-4c6b-9e7f-1a2b3c4d5e6f","name":"Prețuri","kind":"url",)"
              R"("source":"https://example.invalid/preturi","size_bytes":null,"chunk_count":0,)"
              R"("status":"processing","progress":0.02,"error":null,"created_at":1,"updated_at":2,)"
              R"("folder_id":null,"description":"","tags":[],"active":true,"pinned":false,)"
              R"("all_agents":false,"sort":0,"deleted_at":null,"modified_at":3})");
}

TEST(DocumentRecord, FullDocumentRoundTrips) {
    Document d;
    d.id = "d1";
    d.name = "Manual";
    d.kind = DocKind::pdf;
    d.source = "/home/owner/manual.pdf";
    // The largest unsigned 64-bit value has to survive writing and reading; a reader that went
    // through a double would not return it.
    d.size_bytes = 18446744073709551615ull;
    d.chunk_count = 12;
    d.status = DocStatus::error;
    d.progress = 1.0f / 3.0f;
    d.error = "Fișierul nu poate fi citit.";
    d.folder_id = "f1";
    d.tags = {"a", "b"};
    // The three flags are set opposite to their defaults, so a key lost on the way would come back
    // with the default and fail the comparison.
    d.active = false;
    d.pinned = true;
    d.all_agents = true;
    d.sort = -7;
    d.deleted_at = 99;
    auto back = json::from_text<Document>(json::to_text(d));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, d);
    // Eight digits are enough here to read back the same float that 1/3 was stored as.
    EXPECT_NE(json::to_text(d).find(R"("progress":0.33333334)"), std::string::npos);
}

TEST(DocumentEnums, ExactNamesOnly) {
    const char* kinds[] = {"pdf", "docx", "txt", "csv", "md", "url"};
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        // The index is cast to the enum, so the table also fixes the order of the enumerators,
        // counted from 0. Inserting one in the middle breaks this test even when the names are
        // right.
        EXPECT_EQ(json::enum_to_str(static_cast<DocKind>(i)), kinds[i]);
        EXPECT_EQ(json::enum_from_str<DocKind>(kinds[i]), static_cast<DocKind>(i));
    }
    const char* statuses[] = {"pending", "processing", "indexed", "empty", "error"};
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        EXPECT_EQ(json::enum_from_str<DocStatus>(statuses[i]), static_cast<DocStatus>(i));
    }
    EXPECT_FALSE(json::enum_from_str<DocKind>("PDF"));
    EXPECT_FALSE(json::enum_from_str<DocStatus>("Indexed"));
}

TEST(DataChangedEventRecord, AlwaysCarriesTheId) {
    EXPECT_EQ(json::to_text(DataChangedEvent{DataEntity::settings, std::nullopt}),
              R"({"entity":"settings","id":null})");
    EXPECT_EQ(json::to_text(DataChangedEvent{DataEntity::documents, "d1"}),
              R"({"entity":"documents","id":"d1"})");
    const char* entities[] = {"agents", "calls", "numbers", "documents", "settings", "providers", "mcp"};
    for (std::size_t i = 0; i < std::size(entities); ++i) {
        // Same dependence on enumerator order: index 3 must be documents.
        EXPECT_EQ(json::enum_to_str(static_cast<DataEntity>(i)), entities[i]);
    }
}

TEST(ChunkRecord, CopiesAreDeep) {
    Chunk c{"d1", 0, 3, "text", {0.5f, -1.0f}, "Capitolul 1"};
    Chunk copy = c;
    // Changing the copy must leave the original vector alone, so a chunk cannot share its
    // embedding storage with its copies.
    copy.embedding[0] = 2.0f;
    EXPECT_EQ(c.embedding[0], 0.5f);
    EXPECT_NE(c, copy);
}

}  // namespace
}  // namespace vortell::models
