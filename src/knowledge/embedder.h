// Embedding models: the interface the knowledge base indexes and searches with, and the two
// embedders that talk to a service (OpenAI's embeddings interface, a local Ollama server).
//
//   auto vectors = co_await embedder->embed({"passage one", "passage two"}, /*passage=*/true);
//   // vectors->at(i) is the vector of texts[i]
//
// A question can only be compared with passages whose vectors came from the same model, so every
// embedder has a `key` that the knowledge base stores per indexed document ("openai:text-
// embedding-3-small", "ollama:bge-m3", "e5-multilingual-small") and compares at search time.
//
// The local Multilingual-E5 model is built by the local-models area, not here. Its seam is
// `LocalEmbedderSource` (service.h options): a function that gives the E5 embedder while the model
// is downloaded and verified, and none otherwise. Until that area fills it, the local model is
// simply not available and the choice falls to Ollama or OpenAI (see `choose_embedder`).
//
// Errors of `embed` are `AppError`s of the provider HTTP layer (network, timeout, unauthorized,
// provider...) with messages naming the service; an answer that does not hold exactly one vector
// of numbers per text is "provider" ("The response from {} was cut off or is invalid.").
//
// Threads: embedders are immutable and shared; `embed` may be called concurrently from any task.
// Nothing here blocks: requests are awaited on the runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "platform/http/http.h"
#include "providers/openai.h"

namespace vortell::knowledge {

using Vectors = std::vector<std::vector<float>>;

class Embedder {
public:
    virtual ~Embedder() = default;
    // The model's name as stored with each document it indexed; compared byte for byte.
    virtual std::string key() const = 0;
    // The display name ("text-embedding-3-small · OpenAI").
    virtual std::string label() const = 0;
    // One vector per text, in the order of `texts`. `passage`: document passages (true) or a
    // question (false); models trained with prefixes (E5) use it, the others ignore it.
    virtual boost::asio::awaitable<Result<Vectors>> embed(std::vector<std::string> texts, bool passage) = 0;
};

// The seam of the local model: the E5 embedder when its files are ready, none otherwise.
using LocalEmbedderSource = std::function<std::shared_ptr<Embedder>()>;

inline constexpr std::string_view kLocalE5Key = "e5-multilingual-small";
inline constexpr std::string_view kOpenAiEmbeddingModel = "text-embedding-3-small";

// One request brings at most this long (a batch of 16 passages, or one question).
inline constexpr std::chrono::seconds kEmbedTimeout{60};

// OpenAI's POST {base}/embeddings with the model text-embedding-3-small; key
// "openai:text-embedding-3-small". The endpoint carries the key (and, in tests, the fake's base).
std::shared_ptr<Embedder> openai_embedder(providers::openai::Endpoint endpoint);

// An Ollama server's POST {base}/api/embed with one of its models (`model` as the server lists
// it, sent so). Key "ollama:" + the model without a trailing ":latest" ("ollama:bge-m3", the key a
// download from the catalogue stores as the choice); label that name followed by " · Ollama".
// Models named "nomic-embed-text..." get the task prefixes they were trained with
// ("search_document: " for passages, "search_query: " for a question).
std::shared_ptr<Embedder> ollama_embedder(platform::http::Client client, std::string base, std::string model);

namespace ollama {

struct OllamaModel {
    std::string name;
    std::string family;                 // details.family
    std::vector<std::string> families;  // details.families

    // Whether the model makes embeddings rather than chat: its name speaks of embeddings
    // ("nomic-embed-text", "qwen3-embedding") or of the BGE and MiniLM encoders, or its family is
    // a BERT encoder ("bert", "nomic-bert", "xlm-roberta"); no chat model belongs to those.
    bool is_embedding() const;
};

// The base address of an Ollama server behind the local model server's address (its "/v1" and
// trailing slashes dropped), when GET {base}/api/version answers with a version within
// `limit`; none otherwise (no address, not Ollama, not answering). Never fails.
boost::asio::awaitable<std::optional<std::string>> find(platform::http::Client client, std::string endpoint,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(2));

// GET {base}/api/tags: the server's models in its order.
boost::asio::awaitable<Result<std::vector<OllamaModel>>> tags(platform::http::Client client, std::string base);

// The models of a /api/tags answer; a body without a "models" array is an error.
Result<std::vector<OllamaModel>> parse_tags(const json::Value& body);

}  // namespace ollama

// The vectors of an embeddings answer: OpenAI's {"data": [{"index", "embedding"}]} (ordered by
// index) or Ollama's {"embeddings": [[...]]}. Exactly `count` vectors of numbers, else the
// "cut off or invalid" error of `service`.
Result<Vectors> parse_openai_vectors(const json::Value& body, std::size_t count, std::string_view service);
Result<Vectors> parse_ollama_vectors(const json::Value& body, std::size_t count, std::string_view service);

}  // namespace vortell::knowledge
