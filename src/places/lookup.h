// The locality lookup: from what a caller said (as the speech recogniser and the language model
// passed it on) to the localities that best fit, ranked, with a verdict on how sure that is, and
// the answer text that tells the language model what to say or ask next.
//
//   localitate "Bună ziua, sunt din Tg Mureș" -> words (fillers dropped, "Tg" -> "târgu")
//     -> spans of 1..4 words -> phonetic key -> every key of the index (mask filter, distance)
//     -> candidates (quality, context county, size) -> verdict -> `text_for_attempt`
//
// A lookup is a pure function of its arguments and the index; it keeps nothing between calls
// and never fails. It costs a few milliseconds (every span against every key of the index), so
// the engine runs it on the blocking pool (see places/blocking.h), never on a call's strand.
// All scores are 32-bit floats computed step by step in a fixed order, so a tie or a threshold
// falls the same way on every machine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "places/index.h"

namespace vortell::places {

enum class Verdict : std::uint8_t { Sure = 0, Likely = 1, Ambiguous = 2, NotFound = 3 };

// At most this many candidates are kept in a `Lookup`.
inline constexpr std::size_t MAX_CANDIDATES = 12;

struct Candidate {
    std::string heard;  // the query words the place was found for, capitalised, one blank apart
    std::uint32_t place = 0;  // index into `Index::places`
    float quality =
        0.0f;           // how well the words match the name (1 is perfect), before context and size
    float rank = 0.0f;  // the final score, higher is better
    bool loose = false;  // not an exact match of the name (or extra words were heard with it)
};

struct Lookup {
    const Index* index = nullptr;         // the index it was made from; must outlive the lookup
    std::optional<std::uint32_t> county;  // the county named by "judet", when it matched one
    std::optional<std::uint32_t> county_only;  // the whole query named this county, not a locality
    std::string query;                         // the "localitate" text, trimmed
    std::vector<Candidate> candidates;         // best first, at most MAX_CANDIDATES
    Verdict verdict = Verdict::NotFound;

    // The answer for the language model, in Romanian whatever the call's language. Its first
    // words are "REZULTAT: " and the verdict word ("sigur", "probabil", "ambiguu", "negăsit"),
    // byte for byte: the engine counts the earlier answers beginning "REZULTAT: ambiguu" or
    // "REZULTAT: negăsit" of a call and passes that count as `attempt`, so an unresolved place is
    // never asked about twice in the same words. Sure and likely answers ignore `attempt`.
    std::string text_for_attempt(unsigned attempt) const;

    // The place as a short name for a question: "Florești, județul Cluj", "București, sectorul 3".
    std::string short_name(std::uint32_t place) const;

    // The candidates' places without repeating a (folded name, county) pair, best first; with
    // `skip_first` the first of them is left out.
    std::vector<std::uint32_t> distinct(bool skip_first) const;

    // The words the caller was heard to say, as the answer quotes them: the trimmed query, or for
    // a long query (5 words or more) with candidates only the words the top place was found for.
    std::string heard() const;
};

// "A", "A sau B", "A, B sau C"; the empty text for none.
std::string join_or(std::span<const std::string> texts);

// The answer of the locality tool over the shipped index, in one call: the lookup and its text.
// Without a locality list in the program the answer says the list is missing (it still begins
// "REZULTAT: negăsit"). Blocking work: run it on the blocking pool.
std::string answer(std::string_view localitate, std::optional<std::string_view> judet,
                   unsigned attempt);
// The same over any index (tests, tools).
std::string answer(const Index& index, std::string_view localitate,
                   std::optional<std::string_view> judet, unsigned attempt);

}  // namespace vortell::places
