// The scoring of the document search: the question's terms, the keyword score, the cosine of
// damaged vectors, and the pruned ranking against a plain score-everything-and-sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "knowledge/search.h"

namespace vortell::knowledge {
namespace {

TEST(SearchTerms, KeepTheSignificantFoldedWords) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"Care este PREȚUL pentru 2 consultații în 2024?", {"pretul", "2", "consultatii", "2024"}},
        {"Cât costă? Cât costă?", {}},                                   // stop words only
        {"programare programare, altă programare", {"programare", "alta", "programare"}},  // adjacent repeat
        {"ab 123 x7 Ştiinţă", {"123", "stiinta"}},
        {"   ", {}},
    };
    for (const auto& [q, expected] : cases) EXPECT_EQ(terms(q), expected) << q;
}

TEST(SearchTerms, KeywordScoreMatchesWordsAndPrefixes) {
    struct Case {
        std::vector<std::string> terms;
        const char* text;
        float score;
    };
    const Case cases[] = {
        {{"2024"}, "Tarifele din 20245.", 0.0f},              // a number matches whole words only
        {{"2024"}, "Tarifele din 2024, actualizate.", 1.0f},
        {{"programari"}, "Programare online", 1.0f},          // first five characters
        {{"pret"}, "Preţurile se schimbă", 1.0f},
        {{"pret", "parcare"}, "Lista de prețuri", 0.5f},
        {{"cardiologie"}, "electrocardiologie", 0.0f},       // a word must begin with it
        {{}, "orice", 0.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(keyword_score(c.terms, c.text), c.score) << c.text;
}

TEST(SearchScores, DamagedVectorsCountAsNoSimilarity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(cosine(std::vector<float>{nan, 1}, std::vector<float>{1, 1}), 0.0f);
    EXPECT_EQ(cosine(std::vector<float>{inf, 1}, std::vector<float>{1, 1}), 0.0f);
    EXPECT_EQ(cosine(std::vector<float>{0, 0}, std::vector<float>{1, 1}), 0.0f);
    EXPECT_EQ(cosine(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0.0f);
    EXPECT_NEAR(cosine(std::vector<float>{1, 1}, std::vector<float>{2, 2}), 1.0f, 1e-6f);

    // Passages with NaN and infinite vectors rank as cosine 0, in their stored order, never
    // breaking the sort; the good passage still comes first.
    std::vector<models::Chunk> chunks;
    const std::vector<std::vector<float>> vectors = {{nan, nan}, {1, 0}, {inf, 1}, {nan, 1}, {0, 1}};
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        chunks.push_back(models::Chunk{"doc", static_cast<std::uint32_t>(i), std::nullopt, "text", vectors[i], std::nullopt});
    }
    const PassageIndex index(std::move(chunks));
    const auto ranked = rank_passages(index, std::vector<float>{1, 0}, {}, 10, [](const std::string&) { return true; });
    ASSERT_EQ(ranked.size(), 5u);
    EXPECT_EQ(ranked[0].passage, 1u);
    std::vector<std::uint32_t> rest;
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        EXPECT_EQ(ranked[i].cosine, 0.0f);
        rest.push_back(ranked[i].passage);
    }
    EXPECT_EQ(rest, (std::vector<std::uint32_t>{0, 2, 3, 4}));
}

// The ranking computes keyword scores only where they can still matter, and a large set is first
// scored from half-precision copies; its result must be exactly that of scoring every passage
// exactly and sorting them all stably. The large set's vectors crowd around one direction, as one
// model's do, so many lie within the half-precision error of each other.
TEST(SearchRanking, PruningGivesTheSameResultAsAFullSort) {
    struct Set {
        std::uint32_t passages;
        std::size_t dims;
        float crowd;  // weight of the shared direction
    };
    for (const Set set : {Set{3000, 16, 0.0f}, Set{6000, 20, 4.0f}}) {
        SCOPED_TRACE(set.passages);
        const char* words[] = {"pret", "programare", "parcare", "card", "luni", "cardiologie", "lei", "orar"};
        std::mt19937 rng(3);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        std::uniform_int_distribution<int> pick(0, 7);
        std::vector<models::Chunk> chunks;
        for (std::uint32_t i = 0; i < set.passages; ++i) {
            models::Chunk c;
            c.doc_id = "doc" + std::to_string(i / 30);
            c.idx = i % 30;
            for (int w = 0; w < 6; ++w) c.text += std::string(words[pick(rng)]) + " ";
            // Few distinct vectors: many exact ties, which the stable order must settle.
            c.embedding.resize(set.dims);
            std::mt19937 shared(i % 50 + (set.crowd > 0 ? i % 7 * 1000 : 0));
            for (auto& x : c.embedding) x = std::normal_distribution<float>(0.0f, 1.0f)(shared) + set.crowd;
            if (i % 97 == 0) c.embedding.resize(8);  // another model's length: never a candidate
            chunks.push_back(std::move(c));
        }
        std::vector<models::Chunk> copy = chunks;
        const PassageIndex index(std::move(chunks));
        for (int round = 0; round < 20; ++round) {
            std::vector<float> q(set.dims);
            for (auto& x : q) x = gauss(rng) + set.crowd;
            const auto t = terms(std::string(words[pick(rng)]) + " " + words[pick(rng)] + " preturi");
            const std::size_t limit = 1 + round % 7;
            const auto got = rank_passages(index, q, t, limit, [](const std::string&) { return true; });

            std::vector<Ranked> all;
            for (std::uint32_t i = 0; i < copy.size(); ++i) {
                if (copy[i].embedding.size() != q.size()) continue;
                const float cos = cosine(copy[i].embedding, q);
                all.push_back({i, cos, cos + kKeywordWeight * keyword_score(t, copy[i].text)});
            }
            std::stable_sort(all.begin(), all.end(), [](const Ranked& a, const Ranked& b) { return a.rank > b.rank; });
            all.resize(limit);
            ASSERT_EQ(got.size(), all.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].passage, all[i].passage) << "round " << round << " place " << i;
                EXPECT_NEAR(got[i].cosine, all[i].cosine, 1e-6f);
                EXPECT_NEAR(got[i].rank, all[i].rank, 1e-5f);
            }
        }
    }
}

// The half-precision copy stays within its stated error of the exact cosine, damaged and zero
// vectors included.
TEST(SearchRanking, HalfPrecisionCosineStaysNearTheExactOne) {
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss(0.0f, 3.0f);
    std::vector<models::Chunk> chunks;
    for (std::uint32_t i = 0; i < 500; ++i) {
        models::Chunk c{"doc", i, std::nullopt, "text", std::vector<float>(384), std::nullopt};
        for (auto& x : c.embedding) x = gauss(rng) * (i % 5 == 0 ? 1e4f : 1.0f);
        if (i == 7) c.embedding.assign(384, 0.0f);
        if (i == 9) c.embedding[3] = std::numeric_limits<float>::quiet_NaN();
        chunks.push_back(std::move(c));
    }
    const PassageIndex index(std::move(chunks));
    if (!index.has_halves()) GTEST_SKIP() << "this CPU has no half-precision conversion";
    std::vector<float> q(384);
    for (auto& x : q) x = gauss(rng);
    float norm = 0;
    for (float x : q) norm += x * x;
    std::vector<float> unit = q;
    for (auto& x : unit) x /= std::sqrt(norm);
    for (std::size_t i = 0; i < index.size(); ++i) {
        const float exact = index.cosine_with(i, q, 1.0f / std::sqrt(norm));
        EXPECT_NEAR(index.near_cosine_with(i, unit), exact, 1e-3f) << i;
    }
    EXPECT_EQ(index.near_cosine_with(7, unit), 0.0f);
    EXPECT_EQ(index.near_cosine_with(9, unit), 0.0f);
}

}  // namespace
}  // namespace vortell::knowledge
