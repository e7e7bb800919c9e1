// The records the knowledge base sends to the window: the indexing progress event and the
// answers of its commands that are not stored records. Written only (nothing reads them back);
// the key order is the declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "models/document.h"

namespace vortell::knowledge {

// "knowledge:progress": one step of a document's indexing.
struct KnowledgeProgressEvent {
    static constexpr std::string_view kName = "knowledge:progress";

    std::string doc_id;
    models::DocStatus status = models::DocStatus::pending;
    float progress = 0.0f;             // 0..1
    std::uint32_t chunks_done = 0;     // passages embedded so far (the stored count when indexed)
    std::optional<std::string> error;  // only with status error; always written (null)
};
constexpr auto json_record(const KnowledgeProgressEvent*) {
    using E = KnowledgeProgressEvent;
    return json::record<E>("KnowledgeProgressEvent", json::req("doc_id", &E::doc_id),
                           json::req("status", &E::status), json::req("progress", &E::progress),
                           json::req("chunks_done", &E::chunks_done), json::opt("error", &E::error));
}

// The foot of the knowledge tree.
struct KnowledgeStats {
    std::optional<std::string> embedding_model;  // label of the embedder in use; null: none
    std::uint32_t chunk_tokens = 200;
    std::uint64_t storage_bytes = 0;  // chunk texts and vectors, trashed documents included
    std::uint32_t documents = 0;      // outside the trash
    std::uint32_t chunks = 0;         // chunk_count of the indexed documents outside the trash
};
constexpr auto json_record(const KnowledgeStats*) {
    using S = KnowledgeStats;
    return json::record<S>("KnowledgeStats", json::opt("embedding_model", &S::embedding_model),
                           json::req("chunk_tokens", &S::chunk_tokens), json::req("storage_bytes", &S::storage_bytes),
                           json::req("documents", &S::documents), json::req("chunks", &S::chunks));
}

// One document found by name, tag or text.
struct KnowledgeFindHit {
    std::string doc_id;
    bool in_name = false;                // found in the name or a tag
    std::optional<std::string> snippet;  // the text around a match in the text; null otherwise
};
constexpr auto json_record(const KnowledgeFindHit*) {
    using H = KnowledgeFindHit;
    return json::record<H>("KnowledgeFindHit", json::req("doc_id", &H::doc_id), json::req("in_name", &H::in_name),
                           json::opt("snippet", &H::snippet));
}

// A document with its text, for the viewer and the editor.
struct DocContent {
    models::Document doc;
    std::string text;
    bool editable = false;  // a Markdown document
};
constexpr auto json_record(const DocContent*) {
    using C = DocContent;
    return json::record<C>("DocContent", json::req("doc", &C::doc), json::req("text", &C::text),
                           json::req("editable", &C::editable));
}

}  // namespace vortell::knowledge
