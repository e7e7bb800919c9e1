// Semantic versions (major.minor.patch, an optional pre-release after "-" and build after "+")
// and their order: only a release that is newer by this order is ever installed.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
    std::string build;             // ignored by the order

    // "1.2.3-beta.1+7": every part as parsed.
    std::string text() const;
};

// A version text, with an optional leading "v"; none when it is not a semantic version (numbers
// with leading zeros, empty identifiers, characters outside [0-9A-Za-z-]).
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers first, then a release above any of its pre-releases, then the pre-release
// identifiers one by one (numeric below alphanumeric, numbers by value, text by ASCII order, a
// shorter list below a longer one that starts with it). The build part never counts.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace vortell::update
