// The Multilingual-E5 embedding model run inside the application: a BERT encoder (bert.h) with
// its SentencePiece tokenizer (tokenizer.h), read from the model's folder ("config.json",
// "tokenizer.json", "model.safetensors").
//
//   texts -> "query: " or "passage: " in front -> batches of 16 -> tokens (at most 512 per text,
//   padded to the longest of the batch) -> encoder -> mean over the real tokens -> unit length
//
// The knowledge base compares only vectors made under the same key; this model's key is its
// catalogue id, "e5-multilingual-small".
//
// The cache (`E5Engine`) holds at most one model, loaded on first use and kept until another
// folder is asked for or it is unloaded; a load runs under the engine's lock, so a second caller
// waits and then gets the same model. Embedding runs outside that lock, several at once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "local_models/engines/bert.h"
#include "local_models/engines/embedder.h"
#include "local_models/engines/tokenizer.h"
#include "local_models/runtime.h"

namespace vortell::local_models::e5 {

namespace fs = std::filesystem;

inline constexpr std::string_view kModelId = "e5-multilingual-small";
inline constexpr std::size_t kBatch = 16;
inline constexpr std::size_t kMaxTokens = 512;

using local_models::normalize;
using local_models::Vectors;

class E5Model {
public:
    E5Model(fs::path dir, Tokenizer tokenizer, std::uint32_t pad_id, std::unique_ptr<Bert> bert)
        : dir_(std::move(dir)), tokenizer_(std::move(tokenizer)), pad_id_(pad_id), bert_(std::move(bert)) {}
    const fs::path& dir() const { return dir_; }
    const Bert& encoder() const { return *bert_; }
    // One unit vector per text, in order. `document`: passages (true) or a question (false).
    // Blocking, CPU-bound. Errors: provider ("The local embeddings model failed: {}").
    Result<Vectors> embed(const std::vector<std::string>& texts, bool document) const;

private:
    fs::path dir_;
    Tokenizer tokenizer_;
    std::uint32_t pad_id_;
    std::unique_ptr<Bert> bert_;
};

class E5Engine {
public:
    // The model of `dir`, loading it (and dropping another) when needed. Errors: io (config.json
    // unreadable), provider (anything not loadable).
    Result<std::shared_ptr<E5Model>> get(const fs::path& dir);
    void unload();
    std::optional<fs::path> loaded_dir() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<E5Model> model_;  // GUARDED_BY(mu_)
};

// provider: "The local embeddings model failed: {}"
AppError e5_err(std::string_view detail);

// The embedder the knowledge base uses: the E5 model of the runtime's models folder.
class E5Embedder final : public Embedder {
public:
    E5Embedder(RuntimePtr runtime, std::shared_ptr<E5Engine> engine)
        : runtime_(std::move(runtime)), engine_(std::move(engine)) {}
    std::string key() const override { return std::string(kModelId); }
    std::string label() const override { return "Multilingual E5 small · local"; }
    // On the blocking pool; the model is loaded even for an empty list. Errors: those of the
    // engine and the model; internal ("embeddings: {}") when the blocking task died.
    boost::asio::awaitable<Result<Vectors>> embed(std::vector<std::string> texts, bool document) override;

private:
    RuntimePtr runtime_;
    std::shared_ptr<E5Engine> engine_;
};

}  // namespace vortell::local_models::e5
