#include "engine/places_link.h"

namespace vortell::engine::places_link {

// Until the place lookup is part of the program there is no locality list.
std::string answer(std::string_view, std::optional<std::string_view>, std::uint32_t) {
    return "REZULTAT: negăsit\nLista localităților lipsește din program.";
}
void warm_up() {}
std::vector<std::string> hints(std::string_view, std::size_t) { return {}; }

}  // namespace vortell::engine::places_link
