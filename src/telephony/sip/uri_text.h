// Text steps shared by the readers of SIP URIs and server addresses.
#pragma once

#include <string_view>

namespace vortell::telephony::sip {

// The text without every leading occurrence of `prefix` (exact, case-sensitive).
constexpr std::string_view strip_prefixes(std::string_view text, std::string_view prefix) {
    while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

}  // namespace vortell::telephony::sip
