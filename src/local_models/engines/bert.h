// A BERT encoder run on the CPU in 32-bit floats: the weights read from a safetensors file (the
// file mapped; 32-bit weights used in place, 16-bit ones widened once), the configuration from
// the standard `config.json`, the matrix products through OpenBLAS.
//
//   ids, mask (batch × length) -> embeddings (word + position + type 0) -> layer norm
//   -> N × [self-attention (masked) -> add & norm -> feed-forward (GELU) -> add & norm]
//   -> hidden states (batch × length × width)
//
// Every tensor name and shape is checked against the configuration at load, so a file that does
// not match fails there and never in a product. Immutable once loaded: `forward` may run on
// several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace vortell::local_models::e5 {

struct BertConfig {
    std::size_t hidden = 0, layers = 0, heads = 0, intermediate = 0;
    std::size_t max_positions = 0, type_vocab = 0, vocab = 0;
    float layer_norm_eps = 1e-12f;
    enum class Act { gelu, gelu_tanh, relu } act = Act::gelu;

    // Errors: a description of what is missing or wrong.
    static std::expected<BertConfig, std::string> parse(std::string_view json_text);
};

class Bert {
public:
    // Errors: a description (the caller words it).
    static std::expected<std::unique_ptr<Bert>, std::string> load(const BertConfig& config,
                                                                  const std::filesystem::path& safetensors);
    ~Bert();
    Bert(const Bert&) = delete;
    Bert& operator=(const Bert&) = delete;

    const BertConfig& config() const { return config_; }
    // Hidden states for `batch` rows of `length` ids with their mask; ids must be below the
    // vocabulary size and `length` at most the position count. Errors: a description.
    std::expected<std::vector<float>, std::string> forward(const std::vector<std::uint32_t>& ids,
                                                           const std::vector<std::uint32_t>& mask, std::size_t batch,
                                                           std::size_t length) const;
    // Bytes of weights held (mapped or widened).
    std::size_t weight_bytes() const;

    struct Impl;

private:
    Bert() = default;
    BertConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vortell::local_models::e5
