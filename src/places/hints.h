// Place names for the speech recogniser: the towns and cities a call is likely to hear, so the
// recogniser expects them. Names come from the locality index, as written there.
//
// Order: the towns and cities named in the text (in the order they are named), then the towns
// and cities of the counties named in it (largest first), then the county seats and the capital,
// then the other municipalities (largest first). A place whose row gives no population counts
// with the usual population of its kind, so the capital leads the county seats and a county seat
// leads its county's towns. A name is "named" in the text only when its words appear there
// capitalised (the linking words lui, din, de and la may stay lower-case): "cluj" is not Cluj.
//
// Reads the index only; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "places/index.h"

namespace vortell::places {

// The names in the order above, each once, while their length in characters, with 2 more for a
// separator before every name but the first, stays within `budget`. Stops at the first name that
// does not fit. Budget 0 (or an empty index) gives none.
std::vector<std::string> stt_place_hints(const Index& index, std::string_view text,
                                         std::size_t budget);

// The same over the shipped index.
std::vector<std::string> stt_place_hints(std::string_view text, std::size_t budget);

}  // namespace vortell::places
