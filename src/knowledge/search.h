// The scoring of the document search: a hybrid rank over the searchable passages.
//
//   rank(passage) = cosine(question vector, passage vector) + 0.15 × keyword_score(terms, passage)
//
// where the terms are the question's significant folded words (`terms`) and the keyword score is
// the share of them found in the passage's heading and text. The best `limit` passages by rank
// are returned; a hit shows the cosine alone (clamped to 0..1), never the rank.
//
// Layout (`PassageIndex`, built once per change of the stored passages, read by every search):
// the passages' vectors are not kept per passage but packed, grouped by length, into one
// contiguous float array per length with each vector's inverse norm beside it, so a search is one
// sequential, SIMD-friendly pass of dot products over memory. The keyword text of each passage is
// folded and reduced to " word word ... " once, when the index is built, so finding a term is a
// plain substring search instead of folding text at every question. Passages are kept in the
// order of the stored list (by document id, then idx) and grouped in runs of one document, so
// the per-document decisions (usable, allowed, indexed by this model) are made once per document.
//
// A large set of candidates is first scored from a half-precision copy of the unit vectors (half
// the memory of the exact pass, within 1e-3 of the exact cosine); every bound below widens by that
// error and each passage that is actually ranked gets its exact cosine, so the result is the same.
//
// Ranking (`rank_passages`) computes every candidate's cosine, then the keyword score only of
// those that can still reach the first `limit` places: a passage whose cosine is more than the
// largest possible bonus (0.15) below the limit-th best cosine can never overtake it. Those are
// scored in order of falling cosine, and scoring stops once a passage's cosine plus that bonus is
// below the limit-th best rank already found. The result is exactly that of scoring every
// candidate and sorting them all stably.
//
// Scores that are not numbers (a damaged vector: NaN or infinite components) count as cosine 0
// before anything is compared, so the stable order never meets a value that does not compare.
//
// Everything here is pure and synchronous (a large cosine pass is split between a few threads that
// end before the call returns); an index is immutable once built and may be read by any number of
// searches at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "models/document.h"

namespace vortell::knowledge {

inline constexpr float kKeywordWeight = 0.15f;

// The significant folded terms of a question: fold, split at every character that is neither
// alphabetic nor numeric, keep tokens of three characters or more (or of one or two ASCII
// digits), drop the stop words, drop a token equal to the one just before it.
std::vector<std::string> terms(std::string_view question);

// The share (0..1) of `terms` found in `text`: an all-digit term must equal a word, any other
// term must begin a word with its first five characters (the whole term when shorter). 0 without
// terms.
float keyword_score(const std::vector<std::string>& terms, std::string_view text);

// `text` folded and split into words as `terms` does (no length rule, no stop words), joined
// with single spaces, with one space before the first and after the last word: " pret 250 lei ".
std::string keyword_words(std::string_view text);
// `keyword_score` over a text already prepared by `keyword_words`.
float keyword_score_words(const std::vector<std::string>& terms, std::string_view words);

// Cosine similarity in 32-bit floats; 0 when either vector has norm 0, when the lengths differ,
// and when the result is not a finite number.
float cosine(std::span<const float> a, std::span<const float> b);

// What passages take in a `PassageIndex`: their vectors (with the half-precision copy), their
// texts twice (as stored and as keyword words) and the bookkeeping of each. `embedding_bytes` and
// `text_bytes` are the stored sizes (4 bytes per vector component, UTF-8 text) of `count`
// passages. The knowledge service refuses a document that would take the index past its memory
// limit by this estimate.
std::uint64_t index_memory_estimate(std::uint64_t count, std::uint64_t embedding_bytes, std::uint64_t text_bytes);

// The searchable passages with their vectors packed for scoring.
class PassageIndex {
public:
    PassageIndex() = default;
    // Takes the stored list (ordered by document id, then idx); the vectors move into the packed
    // blocks and the passages keep their other fields.
    explicit PassageIndex(std::vector<models::Chunk> chunks);
    // Appends the next passages of the stored order (an index is built page by page, each page's
    // vectors packed as it arrives). Only while nobody searches it yet.
    void add(std::vector<models::Chunk> chunks);
    // The memory the index holds (its vectors, texts and bookkeeping).
    std::uint64_t memory_bytes() const;

    struct DocRun {
        std::string doc_id;
        std::uint32_t begin = 0;  // passages [begin, end)
        std::uint32_t end = 0;
    };

    std::size_t size() const { return passages_.size(); }
    const models::Chunk& passage(std::size_t i) const { return passages_[i]; }
    const std::vector<DocRun>& runs() const { return runs_; }
    // The stored vector length of passage i (0: it has none).
    std::uint32_t dim(std::size_t i) const { return slots_[i].block == kNoBlock ? 0 : blocks_[slots_[i].block].dim; }
    // Cosine of passage i with a question vector already normalised (`q_inv_norm` = 1/‖q‖) of
    // the same length as the passage's.
    float cosine_with(std::size_t i, std::span<const float> q, float q_inv_norm) const;
    const std::string& words(std::size_t i) const { return words_[i]; }
    // Whether the index also keeps each vector as a half-precision unit vector (CPUs with the
    // conversion instructions), for a first pass that reads half the memory.
    bool has_halves() const;
    // Cosine of passage i from its half-precision copy, within 1e-3 of `cosine_with`; `unit_q` is
    // the question vector already divided by its norm.
    float near_cosine_with(std::size_t i, std::span<const float> unit_q) const;

private:
    static constexpr std::uint32_t kNoBlock = UINT32_MAX;
    struct Block {
        std::uint32_t dim = 0;
        std::vector<float> values;    // rows of `dim` floats
        std::vector<float> inv_norm;  // per row; 0 for a zero or damaged vector
        std::vector<std::uint16_t> halves;  // the rows as unit vectors in half precision, when kept
    };
    struct Slot {
        std::uint32_t block = kNoBlock;
        std::uint32_t row = 0;
    };
    std::vector<models::Chunk> passages_;  // embeddings moved out
    std::vector<Slot> slots_;
    std::vector<Block> blocks_;
    std::vector<std::string> words_;
    std::vector<DocRun> runs_;
};

// One ranked passage.
struct Ranked {
    std::uint32_t passage = 0;
    float cosine = 0.0f;
    float rank = 0.0f;
};

// The first max(limit, 1) candidates by rank, best first; equal ranks keep the order of the
// index. `take_doc` decides per document whether its passages are candidates. Passages whose
// vector length differs from the question's are never candidates; an empty question vector gives
// nothing.
template <class TakeDoc>
std::vector<Ranked> rank_passages(const PassageIndex& index, std::span<const float> question,
                                  const std::vector<std::string>& question_terms, std::size_t limit,
                                  TakeDoc&& take_doc);

// The candidates' part of `rank_passages`, after the per-document choice; candidates whose vector
// length differs from the question's are dropped.
std::vector<Ranked> rank_candidates(const PassageIndex& index, std::span<const float> question,
                                    const std::vector<std::string>& question_terms, std::size_t limit,
                                    const std::vector<std::uint32_t>& candidates);

template <class TakeDoc>
std::vector<Ranked> rank_passages(const PassageIndex& index, std::span<const float> question,
                                  const std::vector<std::string>& question_terms, std::size_t limit,
                                  TakeDoc&& take_doc) {
    std::vector<std::uint32_t> candidates;
    if (question.empty()) return {};
    for (const auto& run : index.runs()) {
        if (!take_doc(run.doc_id)) continue;
        for (std::uint32_t i = run.begin; i < run.end; ++i) candidates.push_back(i);
    }
    return rank_candidates(index, question, question_terms, limit, candidates);
}

}  // namespace vortell::knowledge
