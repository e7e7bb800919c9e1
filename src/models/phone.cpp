/*
 * Cleans phone numbers typed by a user or sent by a carrier and brings them to a stored form.
 * `normalize_phone` strips the formatting first, and `to_e164`, `normalize_did` and
 * `clean_forwarded` build on its result. A national number has no country of its own, so `to_e164`
 * borrows the calling code of a reference number through `country_code`. `normalize_alert_phone`
 * has no reference and filters characters itself, so it needs an international prefix.
 */
#include "models/phone.h"

#include <algorithm>
#include <array>

#include "core/i18n.h"
#include "core/util.h"

namespace vortell::phone {
namespace {

constexpr i18n::Text kCalledNumberText{
    "Numărul apelat poate conține doar cifre (cu „+” opțional), ex. +40213001122 sau 100; "
    "„*” = orice număr.",
    "The called number can only contain digits (with an optional “+”), e.g. +40213001122 or 100; "
    "“*” = any number.",
    "Il numero chiamato può contenere solo cifre (con «+» facoltativo), es. +40213001122 o 100; "
    "«*» = qualsiasi numero.",
    "El número llamado solo puede contener cifras (con «+» opcional), p. ej. +40213001122 o 100; "
    "«*» = cualquier número."};

// The longest called number a carrier or PBX sends, without its "+"; the column keeps more
// (phone numbers are cut at 64), so this bound is the one the owner meets.
constexpr std::size_t kMaxCalledDigits = 32;

constexpr i18n::Text kCalledNumberTooLong{
    "Numărul apelat poate avea cel mult {} de cifre (în afară de „+”).",
    "The called number can be at most {} digits long (besides the “+”).",
    "Il numero chiamato può avere al massimo {} cifre (oltre al «+»).",
    "El número llamado puede tener como máximo {} cifras (además del «+»)."};

// The two-digit country calling codes of E.164.
constexpr std::array<std::string_view, 44> kTwoDigitCodes{
    "20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41", "43", "44", "45", "46",
    "47", "48", "49", "51", "52", "53", "54", "55", "56", "57", "58", "60", "61", "62", "63",
    "64", "65", "66", "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text as well, so callers check the length first.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string normalize_phone(std::string_view text) {
    const std::string_view trimmed = util::trim(text);
    std::string out;
    out.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') continue;
        // U+00A0 is C2 A0 in UTF-8.
        if (c == '\xC2' && i + 1 < trimmed.size() && trimmed[i + 1] == '\xA0') {
            // Steps over the second byte of the no-break space; the loop's own increment passes
            // the first.
            ++i;
            continue;
        }
        out += c;
    }
    // Runs after the formatting is gone, so "(00) 40 213-001-122" also becomes "+40213001122".
    if (out.size() >= 2 && out[0] == '0' && out[1] == '0') out.replace(0, 2, "+");
    return out;
}

bool is_e164(std::string_view text) {
    // The 9 to 16 characters are the "+" and 8 to 15 digits. This check also makes the reads of
    // the first two characters valid.
    if (text.size() < 9 || text.size() > 16 || text[0] != '+') return false;
    const std::string_view digits = text.substr(1);
    return digits[0] != '0' && all_digits(digits);
}

std::optional<std::string> country_code(std::string_view text) {
    if (text.size() < 5 || text[0] != '+') return std::nullopt;
    const std::string_view digits = text.substr(1);
    if (!all_digits(digits)) return std::nullopt;
    // 1 and 7 are complete codes by themselves, so they are settled before two digits are
    // compared.
    if (digits[0] == '1' || digits[0] == '7') return std::string(digits.substr(0, 1));
    const std::string_view two = digits.substr(0, 2);
    if (std::find(kTwoDigitCodes.begin(), kTwoDigitCodes.end(), two) != kTwoDigitCodes.end()) {
        return std::string(two);
    }
    // The codes don't overlap as prefixes, so whatever is left has three digits: "+373..." gives
    // "373" because "37" is not in the table. The minimum length above guarantees that three
    // digits exist.
    return std::string(digits.substr(0, 3));
}

std::optional<std::string> to_e164(std::string_view number, std::string_view reference) {
    const std::string n = normalize_phone(number);
    if (n.empty()) return std::nullopt;
    if (n[0] == '+') {
        if (is_e164(n)) return n;
        return std::nullopt;
    }
    if (!all_digits(n)) return std::nullopt;
    // The reference is needed only from here on; a number with its own "+" was settled above
    // without it.
    const auto cc = country_code(normalize_phone(reference));
    if (!cc) return std::nullopt;
    std::string candidate;
    if (n[0] == '0') {
        // Replaces the single leading 0 with the country code: "0213001122" with a reference in
        // +40 gives "+40213001122". A double zero can't arrive here, since `normalize_phone`
        // already made it "+".
        candidate = "+" + *cc + n.substr(1);
    } else {
        // Written with its country code but without "+" or "00".
        if (n.size() < cc->size() + 8 || !n.starts_with(*cc)) return std::nullopt;
        // At least 8 digits must follow the code. With code 40, "40213001122" passes and gets its
        // "+", while "40213" is too short and gives nothing.
        candidate = "+" + n;
    }
    // A national number has had no length check yet, so the result is tested as a whole.
    if (is_e164(candidate)) return candidate;
    return std::nullopt;
}

Result<std::string> normalize_did(std::string_view text) {
    const std::string_view trimmed = util::trim(text);
    if (trimmed == "*") return std::string("*");
    std::string n = normalize_phone(trimmed);
    std::string_view body = n;
    // `body` is a view into `n` that leaves out the "+", so `n` must not change while it is in
    // use. The "+" stays in the returned text.
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    const bool ok = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) {
        return is_digit(c) || c == '#' || c == '*';
    });
    if (!ok) return fail(AppError::invalid(kCalledNumberText.str()));
    // Counts "#" and "*" too but not the "+", so a stored value may have 33 characters.
    if (body.size() > kMaxCalledDigits) {
        return fail(AppError::invalid(i18n::format(kCalledNumberTooLong, kMaxCalledDigits)));
    }
    return n;
}

std::optional<std::string> clean_forwarded(const std::optional<std::string>& value,
                                           std::string_view reference) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = util::trim(*value);
    if (trimmed.empty()) return std::nullopt;

    std::string lower(trimmed);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    // Searches anywhere in the value, so "sip:anonymous@host" counts as withheld too.
    for (std::string_view withheld : {"anonymous", "restricted", "unknown", "unavailable", "private"}) {
        if (lower.find(withheld) != std::string::npos) return std::nullopt;
    }

    // A SIP address such as "sip:+40...@host" keeps only its number.
    const std::string n = normalize_phone(trimmed);
    std::string d;
    for (char c : n) {
        // The limit of 32 characters includes any "+".
        if (d.size() == 32) break;
        if (is_digit(c) || c == '+') d += c;
    }
    // When `d` is empty or holds only "+", the search gives npos; taking the smaller of that and
    // the size yields an empty view instead of an exception from `substr`.
    const std::string_view s = std::string_view(d).substr(std::min(d.find_first_not_of('+'), d.size()));
    // The minimum counts what follows the leading "+", so "+12" is refused and "100" is kept. A
    // "+" between digits means the value is not one number.
    if (s.size() < 3 || s.find('+') != std::string_view::npos) return std::nullopt;
    if (auto e164 = to_e164(d, reference)) return e164;
    // Short or internal numbers have no E.164 form and are returned as they are, such as "100".
    return d;
}

std::optional<std::string> normalize_alert_phone(std::string_view text) {
    const std::string_view trimmed = util::trim(text);
    std::string digits;
    for (char c : trimmed) {
        if (is_digit(c)) {
            digits += c;
        } else if (std::string_view(" +-.()/").find(c) == std::string_view::npos) {
            // One character outside the list refuses the whole text, so a number with an extension
            // in letters is not shortened into a wrong one.
            return std::nullopt;
        }
    }
    if (!trimmed.starts_with('+')) {
        // A national form such as "0213001122" ends here, since nothing tells its country.
        if (!digits.starts_with("00")) return std::nullopt;
        digits.erase(0, 2);
    }
    // The length is checked after "00" is removed, so both spellings meet the same limits:
    // "0040213001122" counts as 11 digits.
    if (digits.size() < 8 || digits.size() > 15) return std::nullopt;
    return "+" + digits;
}

}  // namespace vortell::phone
