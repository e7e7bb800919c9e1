/*
 * Parses a version text from the outside in and orders two parsed versions. parse_version cuts the
 * build off at the first "+", then the pre-release at the first "-", and reads the three numbers
 * last. compare leans on what the parser refused: since numeric identifiers carry no leading
 * zeros, it can order them by length without converting them, so it expects versions that came
 * from parse_version.
 */
#include "update/version.h"

#include <charconv>

namespace vortell::update {
namespace {

bool numeric(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// None for "01" while "0" passes, and none past 18446744073709551615, where from_chars reports an
// error instead of wrapping.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!numeric(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty pieces are kept so that the callers can refuse them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece. The views point into the text passed in.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        const auto dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    Version v;
    // The build goes first because it may hold hyphens: in "1.2.3+a-b" the "-" must not start a
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        for (auto part : split_dots(build))
            if (!identifier_chars(part)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split_dots(text.substr(dash + 1))) {
            if (!identifier_chars(part)) return std::nullopt;
            if (numeric(part) && !number(part)) return std::nullopt;  // leading zero
            v.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]);
    const auto minor = number(core[1]);
    const auto patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // The sizes are swapped: for 1.0.0 against 1.0.0-beta.1 this is 2 <=> 0, so the release is
    // greater; two releases give equal.
    if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // release above pre-release
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        const bool xn = numeric(x), yn = numeric(y);
        if (xn && yn) {
            if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // Here the shared identifiers are equal, so "beta" against "beta.1" is 1 <=> 2, less.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace vortell::update
