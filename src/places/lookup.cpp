// The lookup itself: query words, spans, candidates and the verdict. The answer texts are in
// answer.cpp.
#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "core/util.h"
#include "places/lookup.h"
#include "places/text.h"
#include "places/unicode.h"

namespace vortell::places {
namespace {

// Words that introduce or surround a place; dropped from the query.
constexpr std::string_view kIntroWords[] = {
    "la",  "in",     "din",  "langa",  "spre", "catre", "pe",   "municipiul",  "municipiu",
    "mun", "orasul", "oras", "comuna", "com",  "satul", "sat",  "localitatea", "localitate",
    "loc", "zona",   "sunt", "ma",     "aflu", "eu",    "aici", "suntem",      "stau",
};

// Conversational words; dropped from the query.
constexpr std::string_view kFillerWords[] = {
    "am",       "ai",     "avem",      "aveti",  "are",   "si",      "nevoie", "vreau",  "vrem",
    "as",       "dori",   "doresc",    "dorim",  "va",    "rog",     "ziua",   "seara",  "acum",
    "o",        "un",     "ca",        "cred",   "ar",    "fi",      "trebui", "acolo",  "este",
    "e",        "deci",   "da",        "nu",     "bine",  "salut",   "alo",    "undeva", "aproape",
    "problema", "strada", "str",       "nr",     "numar", "numarul", "ajutor", "urgent", "ne",
    "sa",       "se",     "mi",        "mie",    "imi",   "tot",     "doar",   "foarte", "cineva",
    "veniti",   "puteti", "multumesc", "pentru",
};

// Dropped words after which the next kept word is taken as a place's name ("din Florești").
constexpr std::string_view kMarkingWords[] = {
    "la",     "in",     "pe",        "din",        "mun",        "com",         "sat",
    "loc",    "spre",   "oras",      "zona",       "langa",      "catre",       "satul",
    "orasul", "comuna", "municipiu", "municipiul", "localitate", "localitatea",
};

struct Abbreviation {
    std::string_view folded;
    std::string_view full;
};
constexpr Abbreviation kAbbreviations[] = {
    {"tg", "târgu"},   {"sf", "sfântu"},  {"sfant", "sfântu"},  {"sfintu", "sfântu"},
    {"rm", "râmnicu"}, {"dr", "drobeta"}, {"cmp", "câmpulung"}, {"cimpulung", "câmpulung"},
};

// "județul" and its abbreviations: dropped before a county is matched.
constexpr std::string_view kCountyWords[] = {"jud", "jude", "judet", "judetul"};
// Words heard beside a place that do not count against it as extra words.
constexpr std::string_view kNotExtra[] = {"de", "jud", "judet", "judetul"};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view folded) {
    return std::ranges::find(list, folded) != std::end(list);
}

// The query this many words long or longer is a sentence rather than a name.
constexpr std::size_t kLongQueryWords = 5;
// Spans are at most this many words; the window holds at most 8 words, or 12 for a long query.
constexpr std::size_t kMaxSpanWords = 4;
constexpr std::size_t kShortWindow = 8;
constexpr std::size_t kLongWindow = 12;

constexpr float kKeyLimit = 0.36f;          // distance per byte of the longer key
constexpr float kCountyLimit = 0.3f;        // of `match_county`
constexpr float kJudetCounty = 0.34f;       // "judet" names a county at or below this score
constexpr float kContextCounty = 0.3f;      // words around a span name a county
constexpr float kWholeQueryCounty = 0.15f;  // the whole query is a county name
constexpr float kMinQuality = 0.64f;

struct QueryToken {
    std::string text;
    bool brk = false;  // punctuation since the previous token
};

struct Word {
    std::string text;  // lower-case, or an abbreviation's full form
    unsigned group = 0;
    bool intro = false;
    bool starts = false;
};

// Pieces end at (and include) every character that is not a letter or number; each piece gives
// at most one token. A token follows a break when a piece since the previous token ended with
// sentence punctuation.
std::vector<QueryToken> tokens_with_breaks(std::string_view text) {
    std::vector<QueryToken> out;
    bool pending = false;
    std::string piece;
    auto emit = [&] {
        auto toks = tokens(piece);
        piece.clear();
        if (toks.empty()) return;
        out.push_back(QueryToken{std::move(toks.front()), pending});
        pending = false;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = unicode::next(text, pos);
        if (unicode::is_alnum(c)) {
            piece.append(text.substr(start, pos - start));
            continue;
        }
        emit();
        if (c == U',' || c == U'.' || c == U':' || c == U';' || c == U'!' || c == U'?')
            pending = true;
    }
    emit();
    return out;
}

std::vector<Word> query_words(const std::vector<QueryToken>& toks) {
    std::vector<Word> words;
    unsigned group = 0;
    bool intro = false;
    bool first = true;
    for (std::size_t i = 0; i < toks.size(); ++i) {
        const QueryToken& t = toks[i];
        const std::string f = util::ro_fold(t.text);
        if (t.brk) ++group;
        // "satul Nou": the word belongs to a name such as Satu Nou.
        const bool in_name =
            f == "satul" && i + 1 < toks.size() && is_generic_word(util::ro_fold(toks[i + 1].text));
        if (!in_name && (among(kIntroWords, f) || among(kFillerWords, f))) {
            intro = among(kMarkingWords, f);
            ++group;
            first = false;
            continue;
        }
        Word w;
        w.text = t.text;
        for (const auto& a : kAbbreviations) {
            if (a.folded == f) w.text = std::string(a.full);
        }
        w.group = group;
        w.intro = intro;
        w.starts = t.brk || first;
        words.push_back(std::move(w));
        intro = false;
        first = false;
    }
    if (std::ranges::none_of(words, &Word::intro)) {
        for (auto& w : words) w.intro = w.starts;
    }
    return words;
}

// The word positions spans are made of.
std::vector<std::size_t> window_of(const std::vector<Word>& words, bool long_query) {
    std::vector<std::size_t> window;
    const std::size_t n = words.size();
    if (n <= kShortWindow) {
        for (std::size_t i = 0; i < n; ++i) window.push_back(i);
        return window;
    }
    if (long_query && std::ranges::any_of(words, &Word::intro)) {
        for (std::size_t i = 0; i < n; ++i) {
            bool near_intro = words[i].intro;
            for (std::size_t back = 1; back <= 3 && back <= i && !near_intro; ++back)
                near_intro = words[i - back].intro;
            if (near_intro || i + 4 >= n) window.push_back(i);
        }
        if (window.size() > kLongWindow) window.erase(window.begin(), window.end() - kLongWindow);
        return window;
    }
    for (std::size_t i = n - kShortWindow; i < n; ++i) window.push_back(i);
    return window;
}

enum class Exactness { NameTest, ExactUnlessExtra, NeverExact };

// The candidates of one lookup, one per place, keeping the best-ranked.
class Candidates {
  public:
    explicit Candidates(const Index& idx) : idx_(idx) {}

    struct Span {
        const std::string* heard;
        const std::string* folded_heard;
        std::optional<std::uint32_t> county;
        unsigned extra = 0;
        float penalty = 0.0f;
    };

    void score(const Span& span, std::uint32_t place, float match, bool partial, float extra_cost,
               Exactness exactness) {
        const Place& p = idx_.places[place];
        bool loose = true;
        switch (exactness) {
            case Exactness::NeverExact:
                loose = true;
                break;
            case Exactness::ExactUnlessExtra:
                loose = span.extra > 0;
                break;
            case Exactness::NameTest:
                loose = p.folded != *span.folded_heard || span.extra > 0;
                break;
        }
        float quality = 1.0f - match;
        if (partial) quality = quality - 0.1f;
        quality = quality - extra_cost;
        if (span.county && p.county != *span.county) quality = quality - 0.3f;
        const float size = idx_.size_score(place);
        float rank = quality - span.penalty;
        rank = rank + size;
        if (!loose && !partial) rank = rank + 0.06f;

        auto [it, fresh] = slot_.try_emplace(place, kept_.size());
        if (fresh) {
            kept_.push_back(Candidate{*span.heard, place, quality, rank, loose});
        } else if (rank > kept_[it->second].rank) {
            kept_[it->second] = Candidate{*span.heard, place, quality, rank, loose};
        }
    }

    // The candidates good enough to show, best first (equal ranks: lower place index first).
    std::vector<Candidate> take() {
        std::erase_if(kept_, [](const Candidate& c) { return c.quality < kMinQuality; });
        std::ranges::sort(kept_, [](const Candidate& a, const Candidate& b) {
            return a.rank != b.rank ? a.rank > b.rank : a.place < b.place;
        });
        return std::move(kept_);
    }

  private:
    const Index& idx_;
    std::unordered_map<std::uint32_t, std::size_t> slot_;
    std::vector<Candidate> kept_;
};

std::vector<std::string> texts_of(const std::vector<Word>& words,
                                  std::span<const std::size_t> positions) {
    std::vector<std::string> out;
    out.reserve(positions.size());
    for (std::size_t i : positions) out.push_back(words[i].text);
    return out;
}

}  // namespace

std::vector<std::size_t> Index::rivals(const Lookup& lookup) const {
    std::vector<std::size_t> out;
    const Candidate& top = lookup.candidates.front();
    const float floor = top.rank - 0.1f;
    for (std::size_t i = 1; i < lookup.candidates.size(); ++i) {
        const Candidate& c = lookup.candidates[i];
        if (c.rank >= floor && places[c.place].county != places[top.place].county) out.push_back(i);
    }
    return out;
}

Verdict Index::decide(const Lookup& lookup) const {
    const Candidate& top = lookup.candidates.front();
    const Place& t = places[top.place];
    if (lookup.county && t.county != *lookup.county) return Verdict::Ambiguous;

    std::vector<const Candidate*> rival;
    for (std::size_t i : rivals(lookup)) rival.push_back(&lookup.candidates[i]);
    if (rival.empty()) return Verdict::Sure;
    if (top.loose)
        return top.rank - rival.front()->rank >= 0.03f ? Verdict::Likely : Verdict::Ambiguous;

    std::vector<const Candidate*> clean;
    for (const Candidate* r : rival) {
        if (!r->loose) clean.push_back(r);
    }
    if (clean.empty()) {
        // Only loose rivals: a larger one makes a small top place merely likely.
        const float top_size = size_score(top.place);
        const bool larger = std::ranges::any_of(
            rival, [&](const Candidate* r) { return size_score(r->place) > top_size; });
        return larger && is_small(t.kind) ? Verdict::Likely : Verdict::Sure;
    }
    const bool big_rival = std::ranges::any_of(
        clean, [&](const Candidate* r) { return !is_small(places[r->place].kind); });
    if (is_small(t.kind) || big_rival) {
        return top.rank - clean.front()->rank >= 0.09f ? Verdict::Likely : Verdict::Ambiguous;
    }
    // A town or larger against villages and communes of the same name elsewhere.
    return Verdict::Sure;
}

std::optional<Index::CountyMatch> Index::match_county(std::span<const std::string> words) const {
    std::vector<std::string> kept;
    for (const auto& w : words) {
        if (!among(kCountyWords, util::ro_fold(w))) kept.push_back(w);
    }
    if (kept.empty()) return std::nullopt;
    const std::string q = collapse_runs(phon_words(kept));
    if (q.size() <= 2) return std::nullopt;

    std::optional<CountyMatch> best;
    auto consider = [&](std::uint32_t county, const std::string& key) {
        const auto longer = static_cast<float>(std::max(q.size(), key.size()));
        const auto d = distance(q, key, false, kCountyLimit * longer);
        if (!d) return;
        const float score = *d / longer;
        if (!best || score < best->score) best = CountyMatch{county, score};
    };
    for (std::uint32_t ci = 0; ci < counties.size(); ++ci) {
        consider(ci, counties[ci].key);
        if (kept.size() != 1) continue;
        // One word may name a county of several words by one of them ("Severin", "Năsăud").
        for (const auto& wk : counties[ci].word_keys) {
            if (wk.size() >= 4) consider(ci, wk);
        }
    }
    return best;
}

Lookup Index::lookup(std::string_view localitate, std::optional<std::string_view> judet) const {
    Lookup result;
    result.index = this;
    result.query = std::string(util::trim(localitate));

    const bool long_query = unicode::count_blank_separated(localitate) >= kLongQueryWords;
    const std::vector<Word> words = query_words(tokens_with_breaks(localitate));
    const std::vector<std::size_t> window = window_of(words, long_query);

    if (judet) {
        const auto m = match_county(tokens(*judet));
        if (m && m->score <= kJudetCounty) result.county = m->county;
    }

    Candidates found(*this);
    std::vector<std::size_t> side_words;
    for (std::size_t wi = 0; wi < window.size(); ++wi) {
        for (std::size_t len = 1; len <= kMaxSpanWords; ++len) {
            const std::size_t last = wi + len - 1;
            if (last >= window.size() || window[last] != window[wi] + len - 1) break;
            const Word& first_word = words[window[wi]];
            const Word& last_word = words[window[last]];

            // 1. Context: a county named before or after the span, else extra words heard with it.
            Candidates::Span span{};
            span.county = result.county;
            auto side = [&](std::span<const std::size_t> positions) {
                auto m = match_county(texts_of(words, positions));
                side_words.clear();
                for (std::size_t i : positions) {
                    if (!long_query ||
                        (words[i].group >= first_word.group && words[i].group <= last_word.group)) {
                        side_words.push_back(i);
                    }
                }
                if (!m && side_words.size() != positions.size())
                    m = match_county(texts_of(words, side_words));
                if (m) {
                    if (m->score <= kContextCounty && !span.county) span.county = m->county;
                    return;
                }
                for (std::size_t i : side_words) {
                    if (!among(kNotExtra, util::ro_fold(words[i].text))) ++span.extra;
                }
            };
            const std::span<const std::size_t> all(window);
            if (wi > 0) side(all.first(wi));
            if (last + 1 < window.size()) side(all.subspan(last + 1));

            // 2. Penalty for extra words, and in a sentence for a span no word introduced.
            span.penalty = 0.1f * static_cast<float>(span.extra);
            if (long_query && !first_word.intro) span.penalty = span.penalty + 0.15f;

            // 3. Key.
            const auto span_texts = texts_of(words, all.subspan(wi, len));
            const std::string q = collapse_runs(phon_words(span_texts));
            if (q.size() < 3) continue;

            // 4. What was heard.
            std::string heard;
            for (const auto& t : span_texts) {
                if (!heard.empty()) heard.push_back(' ');
                heard += unicode::upper_first(t);
            }
            const std::string folded_heard = fold_name(heard);
            span.heard = &heard;
            span.folded_heard = &folded_heard;

            // 5. Every key of the index; the consonant masks reject most without a distance.
            const std::uint64_t q_mask = consonant_mask(q);
            for (const KeyEntry& e : keys) {
                const auto longer = static_cast<float>(std::max(q.size(), e.key.size()));
                const int only_q = std::popcount(q_mask & ~e.mask);
                const int only_e = std::popcount(e.mask & ~q_mask);
                const float limit = kKeyLimit * longer;
                if (0.5f * static_cast<float>(std::max(only_q, only_e)) > limit) continue;
                const auto d = distance(q, e.key, false, limit);
                if (!d) continue;
                const float match = *d / longer;
                for (const auto& ref : e.places) {
                    const Exactness ex = !ref.partial ? Exactness::NameTest
                                         : *d <= 0.3f ? Exactness::ExactUnlessExtra
                                                      : Exactness::NeverExact;
                    found.score(span, ref.place, match, ref.partial, 0.0f, ex);
                }
            }

            // 6. Inside a known county, names that end with what was heard (the second word of
            //    a two-word name).
            if (span.county && q.size() > 3) {
                const auto q_len = static_cast<float>(q.size());
                for (std::uint32_t pi : by_county[*span.county]) {
                    if (places[pi].key.size() <= q.size()) continue;
                    const auto d = distance(q, places[pi].key, true, 0.3f * q_len);
                    if (d) found.score(span, pi, *d / q_len, false, 0.2f, Exactness::NeverExact);
                }
            }
        }
    }
    result.candidates = found.take();

    // The whole query may be a county's name rather than a locality's.
    const auto whole = match_county(texts_of(words, window));
    if (whole && whole->score <= kWholeQueryCounty) {
        if (result.candidates.empty()) {
            result.county_only = whole->county;
            return result;
        }
        const Candidate& top = result.candidates.front();
        if (is_small(places[top.place].kind) && (whole->score < 0.01f || top.loose)) {
            result.candidates.clear();
            result.county_only = whole->county;
            return result;
        }
    } else if (result.candidates.empty()) {
        return result;
    }
    result.verdict = decide(result);
    if (result.candidates.size() > MAX_CANDIDATES) result.candidates.resize(MAX_CANDIDATES);
    return result;
}

}  // namespace vortell::places
