// Which embedder the knowledge base uses, and the two that run elsewhere: an embedding model of a
// local Ollama server and OpenAI's embeddings endpoint.
//
//   auto embedder = co_await local_models::active_embedder(sources);   // indexing and search
//   if (!embedder) ...                                                  // nothing can embed now
//
// Keys (stored with every indexed document, so their form never changes):
//   "e5-multilingual-small"                 the local E5 model (e5.h)
//   "ollama:{name}"                         an Ollama model; a trailing ":latest" left out
//   "openai:text-embedding-3-small"         OpenAI
//
// The choice is the setting "knowledge.embedding_model" (an embedder key as a JSON string; no row:
// no explicit choice). `available` lists what can run now, in preference order: E5 when installed,
// then the Ollama server's embedding models (those named "bge-m3..." first), then OpenAI when the
// vault holds its key. `active` keeps E5 whenever it is installed and nothing else was chosen; else
// the chosen key when it is listed, else the first listed. A stored key that is not listed stays
// stored, so the choice comes back once its model does.
//
// Errors: `available` and `active` never fail (an unreachable server, a vault or database failure
// only leaves things out); `embed` fails with the provider's errors (`providers::http`), an
// Ollama server that cannot be reached with its not-running message, and "... sent invalid
// embeddings." / "... returned a different number of embeddings than the texts sent." (provider)
// for answers that do not fit. Requests go one after another: Ollama 32 texts per request,
// OpenAI 64.
//
// Thread safety: embedders hold no state between calls; any number may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "local_models/engines/e5.h"
#include "local_models/engines/embedder.h"
#include "local_models/runtime.h"
#include "platform/http/http.h"
#include "secrets/vault.h"

namespace vortell::local_models {

inline constexpr std::string_view kEmbeddingChoiceKey = "knowledge.embedding_model";
inline constexpr std::size_t kOllamaChunk = 32;
inline constexpr std::size_t kOpenAiChunk = 64;
inline constexpr std::string_view kOpenAiEmbeddingModel = "text-embedding-3-small";

class OllamaEmbedder final : public Embedder {
public:
    // `model`: the name exactly as the server lists it (tag kept; it is what the server is asked for).
    OllamaEmbedder(std::string base, std::string model, platform::http::Client client)
        : base_(std::move(base)), model_(std::move(model)), client_(std::move(client)) {}
    std::string key() const override;
    std::string label() const override;
    // POST "{base}/api/embed" {"input", "model", "truncate": true}, 120 s per request. Models
    // named "nomic-embed-text..." get "search_document: " / "search_query: " in front of each text.
    boost::asio::awaitable<Result<Vectors>> embed(std::vector<std::string> texts, bool document) override;

private:
    std::string base_;
    std::string model_;
    platform::http::Client client_;
};

class OpenAiEmbedder final : public Embedder {
public:
    // `key`: the API key, sent only as the (sensitive) Authorization header.
    OpenAiEmbedder(std::string base, std::string api_key, platform::http::Client client)
        : base_(std::move(base)), api_key_(std::move(api_key)), client_(std::move(client)) {}
    std::string key() const override;
    std::string label() const override;
    // POST "{base}/embeddings" {"input", "model"}; the answer's vectors are put in index order.
    boost::asio::awaitable<Result<Vectors>> embed(std::vector<std::string> texts, bool document) override;

private:
    std::string base_;
    std::string api_key_;
    platform::http::Client client_;
};

// The OpenAI API's address: the test-mode override of "openai" when one is installed, else the
// public one.
std::string openai_base();

// What `available` and `active` look at.
struct EmbedderSources {
    RuntimePtr runtime;                   // the models folder, the HTTP client, the database
    std::shared_ptr<e5::E5Engine> e5;     // the loaded E5 model
    std::string local_llm_endpoint;       // the setting `local_llm_endpoint` (may be empty)
    std::optional<secrets::Secrets> vault;  // none: no OpenAI embedder
};

boost::asio::awaitable<std::vector<std::shared_ptr<Embedder>>> available_embedders(EmbedderSources sources);
boost::asio::awaitable<std::shared_ptr<Embedder>> active_embedder(EmbedderSources sources);

// The stored choice (none: no row, or a database failure).
std::optional<std::string> embedding_choice(const db::DbPtr& db);
// Stores `key` as the choice, or removes the choice when none. Errors: the database's.
Result<void> set_embedding_choice(const db::DbPtr& db, const std::optional<std::string>& key);

}  // namespace vortell::local_models
