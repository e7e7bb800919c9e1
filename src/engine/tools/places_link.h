// The engine's one door to the place lookup: the locality tool's answer, the warm-up of the
// locality index and the place names handed to speech recognition. Everything else in the engine
// goes through here, so the place lookup's own interface shows up in one file.
//
// All three block (the first use builds the locality index, about a second): run them on the
// blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::engine::places_link {

// "REZULTAT: ..." and what to say next, in Romanian.
std::string answer(std::string_view locality, std::optional<std::string_view> county, std::uint32_t attempt);
// Builds the locality index when it is not built yet.
void warm_up();
// The place names a text makes likely (the towns it names, those of the counties it names, then
// the largest towns), within `budget` characters counting ", " between names.
std::vector<std::string> hints(std::string_view text, std::size_t budget);

}  // namespace vortell::engine::places_link
