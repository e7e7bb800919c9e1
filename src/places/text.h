// Name folding, phonetic keys and the weighted distance that make heard place names comparable.
//
// A place name reaches the lookup through a speech recogniser and a language model: with or
// without diacritics, with the old cedilla letters (ş ţ) or the comma letters (ș ț), with "î"
// where today's spelling has "â", split by hyphens or blanks, misheard by a sound or two. The
// path of one name: text -> `tokens` -> `phon_word` per token -> `phon_words` + `collapse_runs`
// (the key) -> `distance` against the keys of the index, cheap for the confusions a recogniser
// makes (b/p, s/z, e/i, â/a, ...).
//
// A phonetic key is a byte string over lower-case ASCII letters, digits and the capital `G`: `k`
// is the hard c ("c", "ch", "q"), `c` the soft c ("ce", "ci"), `G` the soft g ("ge", "gi", "dj"),
// `g` the hard g ("g", "gh"), `y` the vowel written "â" or "î", `i` also stands for "y", `s` and
// `t` for "ș" and "ț". The vowels of a key are a, e, i, o, u and y. A key never holds the same
// byte twice in a row (`phon_words` of several words may, until `collapse_runs`).
//
// Everything here is pure and may run on any thread at once; the cost table is built on the
// first call of `distance` or `costs` (concurrent first callers wait) and then read unlocked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::places {

// Lower-case ASCII letters and digits only: "î" counts as "â" (so "Rîmnicu" folds like
// "Râmnicu"), then the accent- and case-insensitive fold, then everything but [a-z0-9] goes.
// Two names are the same name when their folded forms are equal. "Cluj-Napoca" -> "clujnapoca".
std::string fold_name(std::string_view text);

// The words of a text, lower-cased (full Unicode mapping), cedilla ş/ţ turned into comma ș/ț,
// split at every character that is neither a letter nor a number; no empty word.
std::vector<std::string> tokens(std::string_view text);

// The phonetic key of one word (runs of equal bytes already collapsed).
std::string phon_word(std::string_view word);

// The keys of the words one after the other, with nothing between them; a run of equal bytes
// may form where two words meet, so callers that need a key apply `collapse_runs`.
std::string phon_words(std::span<const std::string> words);

// Every run of equal bytes replaced by one byte.
std::string collapse_runs(std::string_view key);

// Bit (b & 63) set for every byte b of the key that is not a vowel. Only a quick filter:
// different bytes may share a bit.
std::uint64_t consonant_mask(std::string_view key);

// The cost table of `distance`: `sub[x][y]` replaces byte x by byte y, `indel[x]` inserts or
// deletes byte x. Bytes index it by their low 7 bits.
struct Costs {
    std::array<std::array<float, 128>, 128> sub;
    std::array<float, 128> indel;
};

// The process-wide table, built on the first call.
const Costs& costs();

// Keys longer than this take part in `distance` with their first `MAX_KEY_BYTES` bytes only.
inline constexpr std::size_t MAX_KEY_BYTES = 63;

// The weighted edit distance of keys `a` and `b`, or none when it exceeds `limit`. With
// `free_start` any leading part of `b` is skipped for free: the result says how well `a`
// matches the end of `b` ("napoka" against "klujnapoka" costs 0). Without it, keys whose lengths
// differ by more than twice the limit are refused before any work. Works on two rows of floats
// on the stack and stops as soon as a whole row exceeds the limit; allocates nothing. All sums
// are 32-bit float sums in a fixed order, so results are the same on every machine.
std::optional<float> distance(std::string_view a, std::string_view b, bool free_start, float limit);

}  // namespace vortell::places
