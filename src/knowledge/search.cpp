#include "knowledge/search.h"

#include <unicode/uchar.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/parallel.h"
#include "core/utf8.h"
#include "core/util.h"

namespace vortell::knowledge {

namespace {

// Compared with the folded token.
constexpr std::array<std::string_view, 56> kStopWords = {
    "care",  "este",   "sunt",  "pentru", "cine",   "unde",    "cand",   "cum",  "cat",   "cate",
    "costa", "din",    "dintre", "despre", "aveti", "imi",     "mie",    "voi",  "noi",   "lui",
    "lor",   "sau",    "dar",   "iar",    "mai",    "foarte",  "acest",  "aceasta", "acesta", "aceste",
    "the",   "and",    "what",  "how",    "for",    "are",     "with",   "ati",  "puteti", "poate",
    "pot",   "fie",    "fost",  "vreau",  "doresc", "spune",   "spuneti", "rog", "una",   "unui",
    "unei",  "intr",   "intre", "prin",   "fara",   "catre"};

bool alnum(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls `word` with each maximal run of alphabetic or numeric characters of `folded`.
template <class F>
void for_each_word(std::string_view folded, F&& word) {
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < folded.size()) {
        const auto ch = static_cast<unsigned char>(folded[at]);
        // ASCII fast path: most of any text is ASCII.
        std::size_t size = 1;
        bool is_word = false;
        if (ch < 0x80) {
            is_word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        } else {
            const auto s = utf8::decode(folded, at);
            size = s.size;
            is_word = alnum(s.value);
        }
        if (is_word) {
            if (start == std::string_view::npos) start = at;
        } else if (start != std::string_view::npos) {
            word(folded.substr(start, at - start));
            start = std::string_view::npos;
        }
        at += size;
    }
    if (start != std::string_view::npos) word(folded.substr(start));
}

bool ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using V4 = float __attribute__((vector_size(16)));

V4 load4(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sixteen floats per step in four independent sums, so the loop runs on SIMD registers without
// relying on the compiler to reorder a floating-point reduction.
float dot_product(const float* a, const float* b, std::size_t n) {
    V4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 += load4(a + i) * load4(b + i);
        s1 += load4(a + i + 4) * load4(b + i + 4);
        s2 += load4(a + i + 8) * load4(b + i + 8);
        s3 += load4(a + i + 12) * load4(b + i + 12);
    }
    const V4 s = (s0 + s1) + (s2 + s3);
    float total = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

float inverse_norm(const float* v, std::size_t n) {
    const float sq = dot_product(v, v, n);
    if (!(sq > 0.0f) || !std::isfinite(sq)) return 0.0f;
    return 1.0f / std::sqrt(sq);
}

// A similarity that is not a number counts as none.
float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Half-precision copies of the vectors need the CPU's conversion instructions (x86-64 since about
// 2013); without them the index keeps full vectors only.
bool halves_supported() {
#if defined(__x86_64__)
    static const bool yes =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return yes;
#else
    return false;
#endif
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) void to_halves(const float* v, float scale, std::uint16_t* out, std::size_t n) {
    std::size_t i = 0;
    const __m256 k = _mm256_set1_ps(scale);
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_mul_ps(_mm256_loadu_ps(v + i), k), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    for (; i < n; ++i) out[i] = _cvtss_sh(v[i] * scale, _MM_FROUND_TO_NEAREST_INT);
}

__attribute__((target("avx2,fma,f16c"))) float dot_halves(const std::uint16_t* a, const float* b, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        const __m256 a1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8)));
        s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(b + i + 8), s1);
    }
    const __m256 s = _mm256_add_ps(s0, s1);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, s);
    float total = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (; i < n; ++i) total += _cvtsh_ss(a[i]) * b[i];
    return total;
}
#else
void to_halves(const float*, float, std::uint16_t*, std::size_t) {}
float dot_halves(const std::uint16_t*, const float*, std::size_t) { return 0.0f; }
#endif

}  // namespace

std::vector<std::string> terms(std::string_view question) {
    const std::string folded = util::ro_fold(question);
    std::vector<std::string> out;
    for_each_word(folded, [&](std::string_view token) {
        const std::size_t chars = utf8::scalar_count(token);
        const bool keep = chars >= 3 || ascii_digits(token);
        if (!keep) return;
        if (std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end()) return;
        if (!out.empty() && out.back() == token) return;
        out.emplace_back(token);
    });
    return out;
}

std::string keyword_words(std::string_view text) {
    const std::string folded = util::ro_fold(text);
    std::string out = " ";
    out.reserve(folded.size() + 2);
    for_each_word(folded, [&](std::string_view w) {
        out += w;
        out += ' ';
    });
    return out;
}

float keyword_score_words(const std::vector<std::string>& question_terms, std::string_view words) {
    if (question_terms.empty()) return 0.0f;
    std::size_t found = 0;
    std::string needle;
    for (const auto& term : question_terms) {
        needle.assign(" ");
        if (ascii_digits(term)) {
            needle += term;
            needle += ' ';
        } else {
            needle += utf8::first_scalars(term, 5);
        }
        if (words.find(needle) != std::string_view::npos) ++found;
    }
    return static_cast<float>(found) / static_cast<float>(question_terms.size());
}

float keyword_score(const std::vector<std::string>& question_terms, std::string_view text) {
    if (question_terms.empty()) return 0.0f;
    return keyword_score_words(question_terms, keyword_words(text));
}

float cosine(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) return 0.0f;
    const float ia = inverse_norm(a.data(), a.size());
    const float ib = inverse_norm(b.data(), b.size());
    if (ia == 0.0f || ib == 0.0f) return 0.0f;
    return finite_or_zero(dot_product(a.data(), b.data(), a.size()) * ia * ib);
}

namespace {

// Per passage beyond its vector and texts: the passage record, its slot and keyword string, its
// inverse norm and the heap blocks of its id and strings.
constexpr std::uint64_t kPassageOverhead =
    sizeof(models::Chunk) + sizeof(std::uint64_t) + sizeof(std::string) + sizeof(float) + 96;

}  // namespace

std::uint64_t index_memory_estimate(std::uint64_t count, std::uint64_t embedding_bytes, std::uint64_t text_bytes) {
    // The vectors as floats and as halves; the text as stored and as folded keyword words.
    return embedding_bytes + embedding_bytes / 2 + 2 * text_bytes + count * kPassageOverhead;
}

PassageIndex::PassageIndex(std::vector<models::Chunk> chunks) { add(std::move(chunks)); }

void PassageIndex::add(std::vector<models::Chunk> chunks) {
    const std::size_t first = passages_.size();
    if (first == 0) {
        passages_ = std::move(chunks);
    } else {
        passages_.insert(passages_.end(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
    }
    slots_.resize(passages_.size());
    words_.reserve(passages_.size());
    for (std::size_t i = first; i < passages_.size(); ++i) {
        auto& p = passages_[i];
        if (runs_.empty() || runs_.back().doc_id != p.doc_id) {
            runs_.push_back(DocRun{p.doc_id, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i)});
        }
        runs_.back().end = static_cast<std::uint32_t>(i + 1);

        if (!p.embedding.empty()) {
            const auto dim = static_cast<std::uint32_t>(p.embedding.size());
            auto block = std::find_if(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.dim == dim; });
            if (block == blocks_.end()) {
                blocks_.push_back(Block{dim, {}, {}});
                block = blocks_.end() - 1;
            }
            slots_[i] = Slot{static_cast<std::uint32_t>(block - blocks_.begin()),
                             static_cast<std::uint32_t>(block->inv_norm.size())};
            const float inv = inverse_norm(p.embedding.data(), dim);
            block->inv_norm.push_back(inv);
            block->values.insert(block->values.end(), p.embedding.begin(), p.embedding.end());
            if (halves_supported()) {
                // The unit vector (components within -1..1, so nothing overflows); zero for a
                // zero or damaged vector, whose cosine is 0 either way.
                block->halves.resize(block->values.size());
                to_halves(p.embedding.data(), inv, block->halves.data() + block->halves.size() - dim, dim);
            }
            std::vector<float>().swap(p.embedding);
        }

        const bool headed = p.heading && !p.heading->empty();
        words_.push_back(keyword_words(headed ? *p.heading + "\n\n" + p.text : p.text));
    }
}

std::uint64_t PassageIndex::memory_bytes() const {
    std::uint64_t n = passages_.capacity() * sizeof(models::Chunk) + slots_.capacity() * sizeof(Slot) +
                      words_.capacity() * sizeof(std::string) + runs_.capacity() * sizeof(DocRun);
    for (const auto& p : passages_) n += p.text.capacity() + p.doc_id.capacity() + (p.heading ? p.heading->capacity() : 0);
    for (const auto& w : words_) n += w.capacity();
    for (const auto& b : blocks_) {
        n += b.values.capacity() * sizeof(float) + b.inv_norm.capacity() * sizeof(float) +
             b.halves.capacity() * sizeof(std::uint16_t);
    }
    return n;
}

float PassageIndex::cosine_with(std::size_t i, std::span<const float> q, float q_inv_norm) const {
    const Slot s = slots_[i];
    if (s.block == kNoBlock) return 0.0f;
    const Block& b = blocks_[s.block];
    if (b.dim != q.size()) return 0.0f;
    const float inv = b.inv_norm[s.row];
    if (inv == 0.0f || q_inv_norm == 0.0f) return 0.0f;
    return finite_or_zero(dot_product(b.values.data() + std::size_t{s.row} * b.dim, q.data(), b.dim) * inv * q_inv_norm);
}

bool PassageIndex::has_halves() const { return halves_supported() && !passages_.empty(); }

float PassageIndex::near_cosine_with(std::size_t i, std::span<const float> unit_q) const {
    const Slot s = slots_[i];
    if (s.block == kNoBlock) return 0.0f;
    const Block& b = blocks_[s.block];
    if (b.dim != unit_q.size() || b.halves.empty()) return 0.0f;
    return finite_or_zero(dot_halves(b.halves.data() + std::size_t{s.row} * b.dim, unit_q.data(), b.dim));
}

namespace {

// A cosine from the half-precision copy differs from the exact one by at most this: the unit
// vector's components are rounded by at most 2^-11 of their size, so the dot product with a unit
// question moves by at most 2^-11 (Cauchy-Schwarz), plus the rounding of the float sums.
constexpr float kNearError = 1e-3f;
// Below this many candidates the exact pass is cheap enough on its own.
constexpr std::size_t kNearFrom = 4096;

// Every candidate's cosine, in the candidates' order; those whose vector length differs from the
// question's are left out. With `near`, the cosines come from the half-precision copy (within
// kNearError of the exact ones) given the unit question. The pass reads every vector once (77 MB
// of halves for 100,000 passages of 384 dimensions), which one core cannot pull from memory fast
// enough: large sets are split between a few threads, each scoring its parts into their own place
// of the result.
std::vector<Ranked> cosines(const PassageIndex& index, std::span<const float> question, float q_inv, bool near,
                            std::span<const float> unit_q, const std::vector<std::uint32_t>& candidates) {
    constexpr std::size_t kPerThread = 16384;  // below this a thread's start costs more than it saves
    constexpr std::size_t kMaxThreads = 4;
    std::vector<Ranked> scored(candidates.size());
    std::vector<std::uint8_t> usable(candidates.size());
    auto score = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at) {
            const std::uint32_t i = candidates[at];
            usable[at] = index.dim(i) == question.size();  // another model's vectors, or none
            if (!usable[at]) continue;
            scored[at] = Ranked{i, near ? index.near_cosine_with(i, unit_q) : index.cosine_with(i, question, q_inv), 0.0f};
        }
    };
    util::parallel_for(candidates.size(), std::clamp<std::size_t>(candidates.size() / kPerThread, 1, kMaxThreads), score);

    std::size_t kept = 0;
    for (std::size_t at = 0; at < scored.size(); ++at) {
        if (usable[at]) scored[kept++] = scored[at];
    }
    scored.resize(kept);
    return scored;
}

}  // namespace

std::vector<Ranked> rank_candidates(const PassageIndex& index, std::span<const float> question,
                                    const std::vector<std::string>& question_terms, std::size_t limit,
                                    const std::vector<std::uint32_t>& candidates) {
    const std::size_t keep = std::max<std::size_t>(limit, 1);
    if (candidates.empty() || question.empty()) return {};
    const float q_inv = inverse_norm(question.data(), question.size());

    // A large set is first scored from the half-precision copy (half the memory to read); the
    // bounds below then widen by its error, and each passage actually ranked gets its exact
    // cosine, so the result is the exact one.
    const bool near = index.has_halves() && candidates.size() >= kNearFrom;
    std::vector<float> unit_q;
    if (near) {
        unit_q.resize(question.size());
        for (std::size_t d = 0; d < question.size(); ++d) unit_q[d] = question[d] * q_inv;
    }
    const float error = near ? kNearError : 0.0f;
    std::vector<Ranked> scored = cosines(index, question, q_inv, near, unit_q, candidates);
    if (scored.empty()) return {};

    // Only passages within the largest bonus of the keep-th best cosine can reach the first
    // places; the margin covers the rounding of the float sums (and, from the halves, that the
    // keep-th best exact cosine may lie one error below the keep-th best near one, and any
    // passage's exact cosine one error above its near one).
    float floor = -std::numeric_limits<float>::infinity();
    if (scored.size() > keep) {
        std::vector<float> cosines;
        cosines.reserve(scored.size());
        for (const auto& r : scored) cosines.push_back(r.cosine);
        std::nth_element(cosines.begin(), cosines.begin() + static_cast<std::ptrdiff_t>(keep - 1), cosines.end(),
                         std::greater<float>());
        floor = cosines[keep - 1] - kKeywordWeight - 1e-3f - 2 * error;
    }

    // The contenders are scored in order of falling cosine. A passage's rank is at most its cosine
    // plus the largest bonus, so once that bound is below the keep-th best rank scored so far, no
    // later passage can reach the first places and scoring stops. Vectors of one model crowd their
    // cosines together (the floor above then passes many); the question's keyword hits lift the
    // best ranks, and the stop comes after a few hundred passages instead of tens of thousands.
    std::vector<std::uint32_t> order;  // positions in `scored`
    for (std::uint32_t at = 0; at < scored.size(); ++at) {
        if (scored[at].cosine >= floor) order.push_back(at);
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return scored[a].cosine != scored[b].cosine ? scored[a].cosine > scored[b].cosine : a < b;
    });
    std::vector<float> best;  // the keep best ranks scored so far, a min-heap
    best.reserve(keep);
    std::vector<std::pair<std::uint32_t, Ranked>> contenders;  // (position in `scored`, passage)
    for (const std::uint32_t at : order) {
        Ranked c = scored[at];
        if (best.size() == keep && c.cosine + error + kKeywordWeight + 1e-3f < best.front()) break;
        if (near) c.cosine = index.cosine_with(c.passage, question, q_inv);
        const float kw = question_terms.empty() ? 0.0f : keyword_score_words(question_terms, index.words(c.passage));
        c.rank = c.cosine + kKeywordWeight * kw;
        contenders.emplace_back(at, c);
        if (best.size() < keep) {
            best.push_back(c.rank);
            std::push_heap(best.begin(), best.end(), std::greater<float>());
        } else if (c.rank > best.front()) {
            std::pop_heap(best.begin(), best.end(), std::greater<float>());
            best.back() = c.rank;
            std::push_heap(best.begin(), best.end(), std::greater<float>());
        }
    }
    // Equal ranks keep the order of the candidates, as a stable sort of all of them would.
    std::sort(contenders.begin(), contenders.end(), [](const auto& a, const auto& b) {
        return a.second.rank != b.second.rank ? a.second.rank > b.second.rank : a.first < b.first;
    });
    std::vector<Ranked> out;
    out.reserve(std::min(keep, contenders.size()));
    for (std::size_t i = 0; i < contenders.size() && i < keep; ++i) out.push_back(contenders[i].second);
    return out;
}

}  // namespace vortell::knowledge
