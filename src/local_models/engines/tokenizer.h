// The tokenizer of the local embedding model, read from a standard `tokenizer.json`: the
// SentencePiece "Unigram" family that Multilingual-E5 uses (XLM-RoBERTa's vocabulary).
//
//   text -> added (special) tokens split out -> normalizer (the precompiled SentencePiece
//   character map; literal replacements) -> pre-tokenizer (Metaspace: " " becomes "▁", a "▁"
//   in front, pieces start at each "▁") -> Unigram (the best-scoring segmentation of each piece,
//   unknown characters fused into one <unk>) -> template (<s> ... </s>) -> truncation, padding
//
// Only what these files use is read; anything else in a tokenizer file is refused with an error
// naming it, never silently ignored.
//
// Threads: a loaded tokenizer is immutable; `encode` may run on several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace vortell::local_models::e5 {

struct Encoding {
    std::vector<std::uint32_t> ids;   // per text, padded to the longest of the batch
    std::vector<std::uint32_t> mask;  // 1 for a real token, 0 for padding
};

class Tokenizer {
public:
    // Errors: a description of what the file holds that cannot be read (the caller words it).
    static std::expected<Tokenizer, std::string> parse(std::string_view json_text);

    // Each text cut to `max_tokens` (special tokens included, the end of the text dropped), the
    // batch padded to its longest text at the end with `pad_id`. Row-major: texts × length.
    Encoding encode_batch(const std::vector<std::string>& texts, std::size_t max_tokens, std::uint32_t pad_id,
                          std::size_t& length) const;
    // One text's ids, special tokens added, not cut.
    std::vector<std::uint32_t> encode(std::string_view text) const;

    // The id of `token` among the added tokens, else in the vocabulary.
    std::optional<std::uint32_t> token_id(std::string_view token) const;
    // The normalizer alone (tests).
    std::string normalize(std::string_view text) const;

    struct Normalizer;  // defined where it is read

private:
    std::shared_ptr<const Normalizer> normalizer_;
    // Metaspace
    std::string replacement_ = "\xE2\x96\x81";  // U+2581
    bool prepend_ = true;
    bool split_ = true;
    bool whitespace_split_first_ = false;
    // Unigram
    std::unordered_map<std::string, std::uint32_t> piece_ids_;
    std::vector<float> scores_;
    std::uint32_t unk_id_ = 0;
    float unk_score_ = 0.0f;
    std::size_t max_piece_bytes_ = 1;
    // Added tokens, longest first.
    std::vector<std::pair<std::string, std::uint32_t>> added_;
    // Template: ids before and after the sequence.
    std::vector<std::uint32_t> prefix_, suffix_;

    void unigram(std::string_view piece, std::vector<std::uint32_t>& out) const;
};

// A SentencePiece precompiled character map ("precompiled_charsmap", decoded): a double-array
// trie of byte sequences whose values point into a pool of NUL-terminated replacements.
class CharsMap {
public:
    static std::expected<CharsMap, std::string> parse(std::string_view blob);
    // The replacement of the shortest key that prefixes `chunk` (as the reference tokenizer
    // takes it), or none.
    std::optional<std::string_view> transform(std::string_view chunk) const;

private:
    std::vector<std::uint32_t> units_;
    std::string pool_;
};

}  // namespace vortell::local_models::e5
