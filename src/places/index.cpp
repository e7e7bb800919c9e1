/*
 * Parses the locality text into the index that lookups search, and keeps the one instance the
 * process shares. Parsing works in passes: lines become counties and raw rows, the kept rows
 * become places, and parents and keys follow once all places have their positions. A row may
 * therefore stand before its county line or its parent. Places, counties and keys refer to each
 * other by position in their vectors, so reordering or erasing elements after parsing would break
 * those links.
 */
#include "places/index.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/log.h"
#include "core/util.h"
#include "places/index_impl.h"
#include "places/text.h"

namespace vortell::places {
namespace {

// Compared byte for byte with folded words, so each entry must itself be in folded form.
constexpr std::string_view kGenericWords[] = {
    "de",     "din",   "lui",    "la",    "pe",      "sub",   "cu",        "cel",    "si",
    "mare",   "mic",   "mica",   "mici",  "mari",    "nou",   "noua",      "noi",    "vechi",
    "veche",  "sus",   "jos",    "valea", "vale",    "satu",  "sat",       "gura",   "dealu",
    "deal",   "lunca", "poiana", "podu",  "izvoru",  "targu", "baia",      "baile",  "campia",
    "sfantu", "nord",  "sud",    "ocna",  "ramnicu", "turnu", "campulung", "piatra",
};

// A plain decimal number with an optional leading '+' that fits in T; anything else is none.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    // Only one '+' is dropped, and a '+' alone reads as none. The range is checked after every
    // digit, so for the types used here the 64-bit value cannot wrap: "300" as an 8-bit number
    // goes 3, 30, 300 and stops above 255.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        if (value > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(value);
}

// Gives at least one field, even for an empty text, so `fields[0]` can be read without a check.
// Neighbouring separators give an empty field, which keeps later columns in place when the parent
// is blank. The fields are views into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(sep, start);
        out.push_back(text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// The kind of a SIRUTA type; none for types that are not kept. Type 9 is decided by the caller.
std::optional<PlaceKind> kind_of_type(std::uint8_t type) {
    // A type that did not read arrives as 0 and takes the default branch, so its row is left out.
    switch (type) {
        case 11:
        case 19:
        case 23:
            return PlaceKind::Village;
        case 22:
            return PlaceKind::CommuneSeatVillage;
        case 9:
        case 10:
        case 17:
        case 18:
            return PlaceKind::ComponentLocality;
        case 3:
            return PlaceKind::Commune;
        case 6:
            return PlaceKind::Sector;
        case 2:
        case 5:
            return PlaceKind::Town;
        case 4:
            return PlaceKind::Municipality;
        case 1:
            return PlaceKind::CountySeat;
        default:
            return std::nullopt;
    }
}

// A locality line before its codes are resolved. The name is a view into the parsed text, so rows
// must not outlive it.
struct RawRow {
    std::uint32_t code = 0;
    std::uint8_t type = 0;
    std::uint16_t county_code = 0;
    std::optional<std::uint32_t> parent_code;
    std::string_view name;
    std::uint32_t population = 0;
};

std::string key_of(std::span<const std::string> words) {
    return collapse_runs(phon_words(words));
}

// Gathers (place, partial) under each distinct key, keeping the keys in first-seen order so that
// the index (and every tie the lookup breaks by scanning it) is the same on every run.
class KeyMap {
  public:
    void add(std::string key, std::uint32_t place, bool partial) {
        // The key is copied into the map here, which leaves the original free to be moved into the
        // new entry. The stored number is the position that entry is about to take.
        auto [it, fresh] = slot_.try_emplace(key, static_cast<std::uint32_t>(entries_.size()));
        if (fresh) entries_.push_back(KeyEntry{.key = std::move(key), .places = {}, .mask = 0});
        // Looking at the last reference is enough, because `parse` adds all keys of one place
        // before those of the next. A place can still be listed twice under a key, once whole and
        // once partial.
        auto& refs = entries_[it->second].places;
        const KeyEntry::Ref ref{place, partial};
        // A name that repeats a word would list the same partial key twice.
        if (!refs.empty() && refs.back().place == place && refs.back().partial == partial) return;
        refs.push_back(ref);
    }

    // To be called once, after the last `add`: the entries are moved out, while `slot_` keeps
    // positions that no longer exist.
    std::vector<KeyEntry> take() {
        for (auto& e : entries_) e.mask = consonant_mask(e.key);
        return std::move(entries_);
    }

  private:
    std::unordered_map<std::string, std::uint32_t> slot_;
    std::vector<KeyEntry> entries_;
};

}  // namespace

bool is_generic_word(std::string_view folded) {
    return std::ranges::find(kGenericWords, folded) != std::end(kGenericWords);
}

bool is_small(PlaceKind kind) {
    return kind == PlaceKind::Village || kind == PlaceKind::CommuneSeatVillage ||
           kind == PlaceKind::ComponentLocality || kind == PlaceKind::Commune;
}

// A sector is in neither group, so "not small" does not mean "big".
bool is_big(PlaceKind kind) {
    return kind == PlaceKind::Town || kind == PlaceKind::Municipality ||
           kind == PlaceKind::CountySeat || kind == PlaceKind::Capital;
}

Index Index::parse(std::string_view text) {
    Index idx;
    std::unordered_map<std::uint16_t, std::uint32_t> county_by_code;
    std::vector<RawRow> rows;

    // 1. Lines.
    for (std::string_view line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with('#') || util::trim(line).empty()) continue;
        const auto fields = split(line, '\t');
        if (fields[0] == "J") {
            if (fields.size() < 3) continue;
            County county;
            county.name = std::string(fields[2]);
            county.code = parse_number<std::uint16_t>(fields[1]).value_or(0);
            const auto words = tokens(county.name);
            county.key = key_of(words);
            if (words.size() >= 2) {
                for (const auto& w : words) county.word_keys.push_back(phon_word(w));
            }
            // For a repeated county code the last line wins; the earlier county stays in the list,
            // but rows with that code go to the later one.
            county_by_code[county.code] = static_cast<std::uint32_t>(idx.counties.size());
            idx.counties.push_back(std::move(county));
            continue;
        }
        if (fields.size() < 5) continue;
        RawRow row;
        row.code = parse_number<std::uint32_t>(fields[0]).value_or(0);
        row.type = parse_number<std::uint8_t>(fields[1]).value_or(0);
        row.county_code = parse_number<std::uint16_t>(fields[2]).value_or(0);
        // A blank or unreadable parent is simply absent. That differs from a readable code that
        // names no row, which is what marks the capital below.
        if (!fields[3].empty()) row.parent_code = parse_number<std::uint32_t>(fields[3]);
        row.name = fields[4];
        if (fields.size() >= 6)
            row.population = parse_number<std::uint32_t>(util::trim(fields[5])).value_or(0);
        rows.push_back(row);
    }

    // 2. SIRUTA code -> raw row (the last row of a repeated code wins).
    std::unordered_map<std::uint32_t, std::uint32_t> row_by_code;
    row_by_code.reserve(rows.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) row_by_code[rows[i].code] = i;

    // 3. Places, their parents still given as raw row positions.
    constexpr auto kNoPlace = std::numeric_limits<std::uint32_t>::max();
    // Rows that are left out shift the places after them. If the second of three rows is dropped,
    // this holds 0, `kNoPlace`, 1, and a parent at row 2 becomes place 1.
    std::vector<std::uint32_t> place_of_row(rows.size(), kNoPlace);
    idx.places.reserve(rows.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        const RawRow& row = rows[i];
        std::optional<std::uint32_t> parent_row;
        bool missing_parent = false;
        if (row.parent_code) {
            if (auto it = row_by_code.find(*row.parent_code); it != row_by_code.end()) {
                parent_row = it->second;
            } else {
                missing_parent = true;
            }
        }
        auto kind = kind_of_type(row.type);
        if (!kind) continue;
        // The capital is the one component-type row whose parent code names no row of the list.
        if (row.type == 9 && missing_parent) kind = PlaceKind::Capital;
        const auto county = county_by_code.find(row.county_code);
        if (county == county_by_code.end()) continue;
        place_of_row[i] = static_cast<std::uint32_t>(idx.places.size());
        // Until step 4 `parent` holds a raw row position, so it must not be used to index `places`
        // before then.
        idx.places.push_back(Place{.parent = parent_row,
                                   .name = std::string(row.name),
                                   .key = {},
                                   .folded = fold_name(row.name),
                                   .county = county->second,
                                   .population = row.population,
                                   .kind = *kind});
    }

    // 4. Parents as place indices; a parent row that was left out leaves no parent.
    for (auto& p : idx.places) {
        if (!p.parent) continue;
        const std::uint32_t place = place_of_row[*p.parent];
        p.parent = place == kNoPlace ? std::nullopt : std::optional<std::uint32_t>(place);
    }

    // 5. Keys.
    KeyMap keys;
    idx.by_county.resize(idx.counties.size());
    std::vector<std::string> word_keys;
    std::vector<bool> generic;
    for (std::uint32_t pi = 0; pi < idx.places.size(); ++pi) {
        Place& p = idx.places[pi];
        const auto words = tokens(p.name);
        p.key = key_of(words);
        // Every place gets its whole name's key, however short; the length limit below is for
        // partial keys only.
        keys.add(p.key, pi, false);
        idx.by_county[p.county].push_back(pi);
        if (!is_big(p.kind)) continue;
        // Every shorter run of the name's words that is not made only of generic words: so
        // "Napoca" finds Cluj-Napoca and "Vâlcea" Râmnicu Vâlcea, while Baia Mare adds nothing.
        word_keys.clear();
        generic.clear();
        for (const auto& w : words) {
            word_keys.push_back(phon_word(w));
            generic.push_back(is_generic_word(util::ro_fold(w)));
        }
        const std::size_t n = words.size();
        for (std::size_t start = 0; start < n; ++start) {
            // `len < n` leaves out the whole name, which is already added. A name of words A B C
            // gives A, A B, B, B C and C; a one-word name gives nothing.
            for (std::size_t len = 1; start + len <= n && len < n; ++len) {
                bool all_generic = true;
                std::string run;
                for (std::size_t k = start; k < start + len; ++k) {
                    all_generic = all_generic && generic[k];
                    run += word_keys[k];
                }
                // One telling word is enough to keep a run: of Drobeta-Turnu Severin, "Turnu"
                // alone is skipped but "Turnu Severin" is kept.
                if (all_generic) continue;
                // Joined first and collapsed afterwards, so that a run crossing a word boundary is
                // treated as within a word.
                std::string key = collapse_runs(run);
                if (key.size() > 3) keys.add(std::move(key), pi, true);
            }
        }
    }
    idx.keys = keys.take();
    return idx;
}

std::uint32_t Index::ranked_population(std::uint32_t place) const {
    const Place& p = places[place];
    if (p.population == 0) return DEFAULT_POPULATION[static_cast<std::size_t>(p.kind)];
    // A stored 412 counts as 1000 and 1,700,000 as 300,000. The defaults skip the clamp because
    // they already lie in that range.
    return std::clamp<std::uint32_t>(p.population, 1000, 300000);
}

float Index::size_score(std::uint32_t place) const {
    // The clamp bounds this to about 0.3 (for 1000) up to 0.55 (for 300,000), so size alone moves
    // a rank by at most about 0.25.
    return 0.1f * std::log10(static_cast<float>(ranked_population(place)));
}

runtime::Prepared<Index>& shared_index() {
    static auto* const shared = new runtime::Prepared<Index>([] {
        auto& l = log::get("places");
        const auto text = shipped_text();
        if (!text) {
            l.warn(
                "localități: lista localităților lipsește din această versiune; căutarea "
                "localităților nu are date");
            // An empty index is a finished result. Throwing instead would count as a failed build,
            // and the next wait would start it again.
            return Index{};
        }
        // The steady clock keeps the measured time right when the system clock is adjusted.
        const auto started = std::chrono::steady_clock::now();
        Index built = Index::parse(*text);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        l.info("localități: index construit în {} ms ({} județe, {} localități, {} chei)",
               took.count(), built.counties.size(), built.places.size(), built.keys.size());
        return built;
    });
    return *shared;
}

const Index& index() { return shared_index().get(); }

// Asks for the text rather than the index, so it neither starts a build nor waits for one.
bool has_data() {
    return shipped_text().has_value();
}

}  // namespace vortell::places
