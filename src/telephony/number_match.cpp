/*
 * Compares phone numbers written in different ways and prepares caller and called numbers for use.
 * `did_matches` tries the normalised forms first and falls back on the bare digits from `digits`;
 * the other two functions work on optional values and are independent of it.
 */
#include "telephony/number_match.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/util.h"
#include "models/phone.h"

namespace vortell::telephony {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_digit(c) || c == '*' || c == '#') out += c;
    }
    // Leading zeros go, so "0040721" and "+40721" both become "40721"; a text of zeros alone
    // becomes empty.
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? std::string() : out.substr(first);
}

bool did_matches(std::string_view a, std::string_view b) {
    if (phone::normalize_phone(a) == phone::normalize_phone(b)) return true;
    const std::string da = digits(a);
    const std::string db = digits(b);
    // Two texts without digits would otherwise compare equal.
    if (da.empty() || db.empty()) return false;
    if (da == db) return true;
    // "0721234567" gives "721234567", nine digits that end "40721234567", so they match.
    const std::string& shorter = da.size() < db.size() ? da : db;
    const std::string& longer = da.size() < db.size() ? db : da;
    // Eight digits is the shortest subscriber number whose tail cannot collide by chance.
    return shorter.size() >= 8 && std::string_view(longer).ends_with(shorter);
}

std::optional<std::string> caller_number(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    for (std::string_view withheld : {"unknown", "restricted", "anonymous"}) {
        if (ascii::iequals(*value, withheld)) return std::nullopt;
    }
    return value;
}

std::string called_for_log(const std::optional<std::string>& value) {
    if (!value) return "?";
    const std::string_view trimmed = util::trim(*value);
    if (trimmed.empty()) return "?";
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    // `all_of` is true for an empty range, so a lone "+" needs the first test.
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), is_digit)) return util::mask_phone(trimmed);
    return std::string(trimmed);
}

}  // namespace vortell::telephony
