// The phone-number rules of the whole system: how a typed number is cleaned, what counts as an
// E.164 number, how the country calling code is found and added to a national number, what a
// SIP called number may hold, and how a carrier's forwarded-from value becomes a number.
//
// All of them are pure: any thread, no state, no lock. Only `normalize_did` can fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vortell::phone {

// The typed number without its formatting: white space trimmed at both ends, then every blank,
// "(", ")", "-", "." and no-break space removed; a leading "00" becomes "+". Every other character
// (letters, "/", "*", "#", tabs inside) is kept. May give the empty text; never fails.
std::string normalize_phone(std::string_view text);

// "+" followed by 8 to 15 ASCII digits, the first not "0". Nothing is trimmed first.
bool is_e164(std::string_view text);

// The country calling code of "+digits" (at least 5 characters, digits only after "+"), without
// the "+": one digit for 1 and 7, two digits for the 44 two-digit codes, else three digits.
std::optional<std::string> country_code(std::string_view text);

// The number in E.164 form: kept when already "+..." and valid; a national number (leading 0)
// gets the country code of `reference`; digits that already start with that code get a "+".
// Anything else gives nothing.
std::optional<std::string> to_e164(std::string_view number, std::string_view reference);

// The called number of a SIP number as stored: "*" (any called number), or the normalised number
// made of 1 to 32 digits, "#" and "*" after an optional "+". Otherwise invalid_input with the
// called-number text of the current UI language.
Result<std::string> normalize_did(std::string_view text);

// A carrier's forwarded-from value made into a number: nothing for an empty or withheld value
// ("anonymous", "restricted", "unknown", "unavailable", "private") or fewer than 3 digits; the
// E.164 form when `to_e164` finds one, else the digits (and "+") it holds.
std::optional<std::string> clean_forwarded(const std::optional<std::string>& value,
                                           std::string_view reference);

// The owner's alert phone: after trimming, only digits and " +-.()/" are allowed; written with
// "+" or "00" in front and 8 to 15 digits; gives "+" and the digits alone, else nothing.
std::optional<std::string> normalize_alert_phone(std::string_view text);

}  // namespace vortell::phone
