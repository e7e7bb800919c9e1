// The common frame of a cloud voice reached at one address with one account key: the address, the
// key, the shared HTTP client, the agent's speaking speed and the provider's own options (its
// stream's limits, which tests shorten). Each provider adds its id, its requests and its answers.
#pragma once

#include <string>
#include <utility>

#include "providers/http.h"
#include "providers/llm.h"

namespace vortell::providers {

template <class Options>
class KeyedTts : public TtsProvider {
public:
    KeyedTts(std::string base, std::string key, http::Client client, float speed, Options options = {})
        : base_(std::move(base)), key_(std::move(key)), client_(std::move(client)), speed_(speed),
          options_(std::move(options)) {}

protected:
    std::string base_;
    std::string key_;
    http::Client client_;
    float speed_;
    Options options_;
};

}  // namespace vortell::providers
