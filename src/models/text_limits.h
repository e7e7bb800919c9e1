// The longest texts the settings keep, and the one error for a text the owner typed past the
// bound of its field. The bounds of every other stored text, and why each is what it is, are in
// db/text_bounds.h, which takes these from here so that the settings' checks can keep them too.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "core/i18n.h"

namespace vortell::models {

inline constexpr std::size_t kMaxAddressChars = 2'048;    // an http(s) address
inline constexpr std::size_t kMaxDeviceNameChars = 512;   // an audio device as the system names it
inline constexpr std::size_t kMaxTimeZoneChars = 64;      // an IANA name
inline constexpr std::size_t kMaxPriceProviderChars = 64;
inline constexpr std::size_t kMaxPriceModelChars = 200;

// invalid_input "{field} can be at most {max} characters long." in the UI language when `text` is
// longer than `max_chars` characters; `field` names what the owner filled in ("The label").
Result<void> check_length(std::string_view text, std::size_t max_chars, const i18n::Text& field);

}  // namespace vortell::models
