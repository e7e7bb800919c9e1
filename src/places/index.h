// The locality index: every Romanian locality with its county, parent and kind, and the phonetic
// keys the lookup searches.
//
// The locality text it is built from: UTF-8, one record per line (LF; a CR before it is dropped),
// fields separated by one TAB. Lines whose first byte is '#' and blank lines are ignored. A line
// whose first field is exactly "J" and that has at least 3 fields is a county: "J", county code,
// county name. Any other line with at least 5 fields is a locality row:
//   SIRUTA code | type (SIRUTA "TIP") | county code | parent SIRUTA code (empty for a commune,
//   town or municipality) | name (mixed case, comma letters) | population (optional 6th field)
// Numbers are plain decimal digits with an optional leading '+'; one that does not read counts
// as 0 (as absent for the parent). Rows of an unknown type or of a county without a county line
// are left out; a row whose parent is left out keeps no parent. Nothing in the text makes
// parsing fail.
//
// The shipped list (data/localities-ro.tsv of the source tree) is compiled into the program (see
// `shipped_text`); it is parsed once per process (a fifth of a second of one CPU in the test build,
// seconds on a busy machine), and the result is read without locking ever after. `index()` parses
// it on the calling thread when nobody has started to (concurrent first callers wait); a call
// starts it on the prepare pool and waits for it holding no thread (blocking.h). Should a program
// carry no list, the index is empty: `has_data()` is false and every lookup answers that it has no
// data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::places {

struct Lookup;
enum class Verdict : std::uint8_t;

enum class PlaceKind : std::uint8_t {
    Village = 0,             // SIRUTA 11, 19, 23: a village of a municipality, town or commune
    CommuneSeatVillage = 1,  // 22: the village that is the seat of its commune
    ComponentLocality = 2,   // 9, 10, 17, 18: part of a town or municipality
    Commune = 3,             // 3
    Sector = 4,              // 6: a sector of București
    Town = 5,                // 2, 5 (5: a town that is a county seat)
    Municipality = 6,        // 4: a municipality that is not a county seat
    CountySeat = 7,          // 1: the municipality that is the county seat
    Capital = 8,             // 9 with a parent code that no row has: București
};

// The population assumed for a place whose row gives none, by `PlaceKind`.
inline constexpr std::array<std::uint32_t, 9> DEFAULT_POPULATION = {
    1000, 1000, 1000, 3000, 250000, 8000, 30000, 100000, 300000};

// Folded words that never make a place's name on their own (articles, "mare", "valea", "târgu",
// ...): runs made only of them give no partial key, and "satul" before one of them is part of a
// name ("satul Nou" is Satu Nou, not "the village Nou").
bool is_generic_word(std::string_view folded);

// Village, commune seat village, component locality or commune: the places a caller's name may
// well share with places elsewhere.
bool is_small(PlaceKind kind);
// Town, municipality, county seat or the capital.
bool is_big(PlaceKind kind);

struct County {
    std::string name;
    std::string key;                     // of the whole name
    std::vector<std::string> word_keys;  // one per word when the name has two or more words
    std::uint16_t code = 0;
};

struct Place {
    std::optional<std::uint32_t> parent;  // index into `Index::places`
    std::string name;
    std::string key;
    std::string folded;            // fold_name(name), kept for the lookup's name test
    std::uint32_t county = 0;      // index into `Index::counties`
    std::uint32_t population = 0;  // 0: not given
    PlaceKind kind = PlaceKind::Village;
};

// One distinct key with every place that has it: as its whole name's key, or (partial) as the
// key of part of the name of a town or larger ("Napoca" for Cluj-Napoca).
struct KeyEntry {
    struct Ref {
        std::uint32_t place = 0;
        bool partial = false;
    };
    std::string key;
    std::vector<Ref> places;  // in place order
    std::uint64_t mask = 0;   // consonant_mask(key)
};

class Index {
  public:
    // Builds the index of a locality text. Never fails; malformed lines are skipped.
    static Index parse(std::string_view text);

    std::vector<County> counties;  // in the order of the county lines
    std::vector<Place> places;     // in the order of the kept rows; a place's index is its position
    std::vector<KeyEntry> keys;    // one per distinct key, in no defined order
    std::vector<std::vector<std::uint32_t>> by_county;  // per county, its places in place order

    bool empty() const { return places.empty(); }

    // The population the ranking uses: the stored one clamped to 1000..300,000, or the default
    // of the place's kind when the row gave none.
    std::uint32_t ranked_population(std::uint32_t place) const;
    // What size adds to a place's rank: 0.1 x log10 of its ranked population (32-bit float).
    float size_score(std::uint32_t place) const;

    // What the lookup finds for the "localitate" text and the optional "judet" text of the
    // locality tool (see lookup.h). Pure; never fails; an empty text finds nothing.
    Lookup lookup(std::string_view localitate, std::optional<std::string_view> judet) const;

    // The best county for a list of words ("jud", "judet", ... are dropped) with its score: the
    // distance divided by the longer key's length, 0 perfect, never above 0.3. None when no
    // county comes that close.
    struct CountyMatch {
        std::uint32_t county = 0;
        float score = 0.0f;
    };
    std::optional<CountyMatch> match_county(std::span<const std::string> words) const;

    // The verdict on a lookup's candidates (best first, at least one): sure, likely or ambiguous.
    Verdict decide(const Lookup& lookup) const;
    // The candidates (their positions in `lookup.candidates`) that rival the top one: ranked within
    // 0.1 of it, in another county.
    std::vector<std::size_t> rivals(const Lookup& lookup) const;

    // The place in one line for the language model ("Florești — comună, județul Cluj").
    std::string describe(std::uint32_t place) const;
};

// The locality list compiled into the program; none only for a program built without it.
std::optional<std::string_view> shipped_text();

// The process-wide index of the shipped list (empty without it), parsed on the first call: it
// blocks while the index is built. A call's threads wait for it through blocking.h instead.
const Index& index();

// Whether the program carries the locality list.
bool has_data();

}  // namespace vortell::places
