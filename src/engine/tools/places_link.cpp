#include "engine/tools/places_link.h"

#include "places/hints.h"
#include "places/index.h"
#include "places/lookup.h"

namespace vortell::engine::places_link {

std::string answer(std::string_view locality, std::optional<std::string_view> county, std::uint32_t attempt) {
    return places::answer(locality, county, attempt);
}

void warm_up() { (void)places::index(); }

std::vector<std::string> hints(std::string_view text, std::size_t budget) {
    return places::stt_place_hints(text, budget);
}

}  // namespace vortell::engine::places_link
