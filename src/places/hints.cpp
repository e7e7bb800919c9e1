/*
 * Collects candidate places as index positions, in order of how likely they are to be heard, and
 * then turns them into names until the length budget is used up. The text is cut into folded words
 * once. The name of each town, city and county is cut and folded the same way and searched for as
 * a run of consecutive words. A place may enter the candidate list through several steps; repeats
 * are dropped only in the last loop, so its earliest position counts.
 */
#include "places/hints.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/util.h"
#include "places/unicode.h"

namespace vortell::places {
namespace {

struct TextWord {
    std::string folded;
    bool capital = false;
};

// The words between characters that are neither letters nor numbers.
std::vector<std::string_view> raw_words(std::string_view text) {
    // The words are views into the argument, so its characters must outlive the result.
    // "Cluj-Napoca" gives "Cluj" and "Napoca"; separators in a row give no empty word.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (!unicode::is_alnum(unicode::next(text, pos))) {
            if (at > start) out.push_back(text.substr(start, at - start));
            start = pos;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

bool is_linking_word(std::string_view folded) {
    return folded == "lui" || folded == "din" || folded == "de" || folded == "la";
}

// Where the name is first named in the text (in words), or none.
std::optional<std::size_t> mention(const std::vector<TextWord>& text, std::string_view name) {
    std::vector<std::string> words;
    for (auto w : raw_words(name)) words.push_back(util::ro_fold(w));
    // A name without words would otherwise match at position 0, because the inner loop would have
    // nothing to compare.
    if (words.empty() || words.size() > text.size()) return std::nullopt;
    for (std::size_t i = 0; i + words.size() <= text.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < words.size() && match; ++k) {
            const TextWord& tw = text[i + k];
            // A name also matches inside a longer one: "Cluj-Napoca" in the text names a county
            // called Cluj too.
            match = tw.folded == words[k] && (tw.capital || is_linking_word(words[k]));
        }
        if (match) return i;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> stt_place_hints(const Index& idx, std::string_view text,
                                         std::size_t budget) {
    std::vector<TextWord> words;
    for (auto w : raw_words(text)) {
        std::size_t pos = 0;
        const bool capital = unicode::is_upper(unicode::next(w, pos));
        words.push_back(TextWord{util::ro_fold(w), capital});
    }

    // Stored population, or the usual one of the place's kind when the row gives none.
    auto population = [&](std::uint32_t p) {
        // Unlike `Index::ranked_population` this does not clamp, so places above 300,000 are still
        // ordered by their size.
        const Place& place = idx.places[p];
        return place.population != 0 ? place.population
                                     : DEFAULT_POPULATION[static_cast<std::size_t>(place.kind)];
    };
    auto largest_first = [&](std::vector<std::uint32_t>& list) {
        // The sort is stable, so places of equal population keep their index order.
        std::ranges::stable_sort(
            list, [&](std::uint32_t a, std::uint32_t b) { return population(a) > population(b); });
    };

    std::vector<std::uint32_t> big;
    for (std::uint32_t p = 0; p < idx.places.size(); ++p) {
        if (is_big(idx.places[p].kind)) big.push_back(p);
    }

    std::vector<std::uint32_t> candidates;
    // 1. Towns and cities named in the text.
    std::vector<std::pair<std::size_t, std::uint32_t>> named;
    for (std::uint32_t p : big) {
        if (auto at = mention(words, idx.places[p].name)) named.emplace_back(*at, p);
    }
    // Sorted by position alone: names that begin at the same word stay in index order.
    std::ranges::stable_sort(named, {}, &std::pair<std::size_t, std::uint32_t>::first);
    for (const auto& [at, p] : named) candidates.push_back(p);
    // 2. Towns and cities of the counties named in it (București has no towns of its own).
    std::vector<std::pair<std::size_t, std::uint32_t>> counties;
    for (std::uint32_t c = 0; c < idx.counties.size(); ++c) {
        if (idx.counties[c].code == 40) continue;
        if (auto at = mention(words, idx.counties[c].name)) counties.emplace_back(*at, c);
    }
    std::ranges::stable_sort(counties, {}, &std::pair<std::size_t, std::uint32_t>::first);
    for (const auto& [at, c] : counties) {
        std::vector<std::uint32_t> of_county;
        for (std::uint32_t p : idx.by_county[c]) {
            if (is_big(idx.places[p].kind)) of_county.push_back(p);
        }
        // Sorted county by county, so a large town of a later county does not overtake those of an
        // earlier one.
        largest_first(of_county);
        candidates.insert(candidates.end(), of_county.begin(), of_county.end());
    }
    // 3. County seats and the capital; 4. the other municipalities.
    std::vector<std::uint32_t> seats;
    std::vector<std::uint32_t> municipalities;
    for (std::uint32_t p : big) {
        const PlaceKind k = idx.places[p].kind;
        if (k == PlaceKind::CountySeat || k == PlaceKind::Capital) seats.push_back(p);
        // Plain towns are not gathered here: they become candidates only when the text names them
        // or their county.
        if (k == PlaceKind::Municipality) municipalities.push_back(p);
    }
    largest_first(seats);
    largest_first(municipalities);
    candidates.insert(candidates.end(), seats.begin(), seats.end());
    candidates.insert(candidates.end(), municipalities.begin(), municipalities.end());

    // Take names while they fit, each name once.
    std::vector<std::string> out;
    // Views of the names stored in the index, which does not change here. Two places that share a
    // name count as one.
    std::set<std::string_view> taken;
    std::size_t total = 0;
    for (std::uint32_t p : candidates) {
        const std::string& name = idx.places[p].name;
        if (taken.contains(name)) continue;
        // With a budget of 20, "Cluj-Napoca" takes 11 and "Turda" 5 + 2, making 18; "Dej" would
        // make 23 and ends the list, even if a shorter name follows.
        total += unicode::length(name) + (out.empty() ? 0 : 2);
        if (total > budget) break;
        taken.insert(name);
        out.push_back(name);
    }
    return out;
}

std::vector<std::string> stt_place_hints(std::string_view text, std::size_t budget) {
    // `index()` blocks while the shared index is being built.
    return stt_place_hints(index(), text, budget);
}

}  // namespace vortell::places
