// How the numbers of a call are compared and shown, whatever carrier brought it.
//
// Carriers write one line's number in many forms: "+40 700 000 101", "0040700000101",
// "0700000101" (national, with the trunk zero), "40700000101". `did_matches` says whether two
// texts name the same line; every match of a dialled or forwarded number against a stored one
// goes through it (routing, forwarding rules, SIP caller identity).
//
// All pure: any thread, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortell::telephony {

// Whether two numbers are the same line:
// 1. both normalised (`phone::normalize_phone`: blanks, brackets, dashes and dots dropped, a
//    leading "00" made "+") and equal;
// 2. else their `digits` are equal (both non-empty);
// 3. else the shorter digit string has at least 8 characters and is the tail of the longer (a
//    national form with its trunk zero against the international form).
bool did_matches(std::string_view a, std::string_view b);

// The characters "0"-"9", "*" and "#" of the text, without leading "0"s.
std::string digits(std::string_view text);

// The caller as shown: none for none and for the withheld markers "unknown", "restricted" and
// "anonymous" (any ASCII letter case); anything else unchanged.
std::optional<std::string> caller_number(const std::optional<std::string>& value);

// A called number for log lines: "?" for none or blank; the trimmed text masked
// (`util::mask_phone`) when it is "+"-signs and decimal digits; otherwise (a name, an extension
// with letters) the trimmed text in full.
std::string called_for_log(const std::optional<std::string>& value);

}  // namespace vortell::telephony
