// What the agent is told (engine/prompt/): the template language of its texts, the facts of a
// call that fill them in, the system message, the recognition hints and the editor's preview of
// the texts. Text work only: it reads the tools room's descriptions (a block per tool offered)
// and never touches a live call.
//
// Speech-recognition hints: the agent's recognition vocabulary (words the recogniser hears badly:
// the agent's name, products, streets, localities), checked when the agent is saved, and turned at
// each call start into the two hints every recogniser gets with each transcription: a short
// recognition prompt in the style of the expected speech (for recognisers that take an initial
// prompt) and weighted keywords (for those that boost keywords). A Romanian agent that looks
// places up also gets the locality names its instructions make likely.
//
// Two terms are the same term when they fold alike (case and diacritics ignored: "Brașov" and
// "brasov"). `normalize` messages are in the UI language. `build` may build the locality index
// on first use (about a second): call it where blocking is fine. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/agent.h"
#include "providers/types.h"

namespace vortell::engine::stt_hints {

inline constexpr std::size_t kMaxTerms = 100;
inline constexpr std::size_t kMaxTermChars = 60;  // after white-space folding

// Folds the white space of every term, drops blank and repeated terms (the first stays, with its
// boost), makes a boost of 1 absent, and checks the limits: at most 100 terms of at most 60
// characters, boosts between 0.1 and 10. The first faulty term decides the `invalid_input`
// message; on an error the vocabulary is left as it was.
Result<void> normalize(std::vector<models::SttTerm>& vocabulary);

// The vocabulary as keywords, in order: texts trimmed, blank ones left out, weight the boost (1
// when absent).
std::vector<providers::SttKeyword> user_terms(const models::AgentInput& agent);

struct SttHints {
    std::string prompt;                          // the recognition prompt; may be empty
    std::vector<providers::SttKeyword> keywords;  // vocabulary by weight, then localities (0.5)
    bool operator==(const SttHints&) const = default;
};

// The hints of one call. Localities only when `place_lookup` is set and the agent speaks
// Romanian ("ro-RO" or "auto").
SttHints build(const models::AgentInput& agent, bool place_lookup);

// The place names a text makes likely within a character budget (", " between names counted).
using PlaceNames = std::function<std::vector<std::string>(std::string_view text, std::size_t budget)>;
// `build` with the place names from `places` instead of the locality index.
SttHints build(const models::AgentInput& agent, bool place_lookup, const PlaceNames& places);

}  // namespace vortell::engine::stt_hints
