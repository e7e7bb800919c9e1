// The interface of the in-process embedding model (E5); the knowledge base sees it through its own
// embedder interface (commands/knowledge.cpp), where the choice among E5, Ollama and OpenAI is made.
//
// The key names the model that made the vectors. The knowledge base stores it with every indexed
// document and compares only vectors of the same key, so a key is stored data: its form never
// changes. Every embedder returns unit-length vectors (a vector of zeros stays as it is), one per
// text, in the order of the texts.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace vortell::local_models {

using Vectors = std::vector<std::vector<float>>;

class Embedder {
public:
    virtual ~Embedder() = default;
    virtual std::string key() const = 0;
    virtual std::string label() const = 0;
    // `document`: passages being indexed (true) or a search question (false). Runs on the async
    // runtime; a failure in any batch fails the whole call.
    virtual boost::asio::awaitable<Result<Vectors>> embed(std::vector<std::string> texts, bool document) = 0;
};

// Scales `v` to unit length (a vector of zeros stays as it is).
void normalize(std::vector<float>& v);

}  // namespace vortell::local_models
