// Small shared helpers whose exact output is stored, shown or compared: masks for phone numbers
// and secrets, local date-time text, the clock, accent- and case-insensitive folding, the two
// identifier generators and percent-encoding.
//
// Every function is safe to call from any thread at once; the generators draw from the operating
// system's random source and keep no state of their own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vortell::util {

// A phone number as typed or stored, masked for logs and views. White space around it is
// trimmed; only ASCII digits count (letters, dashes and blanks are dropped). Fewer than six
// digits: the trimmed text unchanged. "+40" numbers of 11 digits: "+40 700 *** 456". Others: the
// leading "+" if the text began with one, the first min(5, n - 3) digits, " *** ", the last three.
std::string mask_phone(std::string_view phone);

// A secret shown back as four bullets (U+2022) plus its last four characters when the trimmed
// value has at least eight characters (Unicode scalar values), else the four bullets alone.
std::string mask_secret(std::string_view secret);

// "YYYY-MM-DD HH:MM" of an instant [ms since the Unix epoch] at a fixed offset from UTC [min].
// Seconds round towards minus infinity, so negative instants land on the right minute; the
// calendar is proleptic Gregorian and the year has at least four digits.
std::string format_local_datetime(std::int64_t at_ms, std::int32_t offset_min);

// The system clock [ms since the Unix epoch]; a clock set before 1970 gives 0.
std::int64_t now_ms();

// The folding behind every accent- and case-insensitive comparison (the `ro_fold` SQL function,
// search, place lookup, recognition hints): canonical decomposition, every combining mark
// (Mn, Mc, Me) dropped, each remaining character lower-cased with its full mapping, no
// recomposition. "Ştiinţă", "Știință" and "ȘTIINȚĂ" all give "stiinta". Ill-formed UTF-8
// sequences become U+FFFD.
std::string ro_fold(std::string_view text);

// Unicode full case folding (the default mapping, not the Turkic one), accents kept: "Ș" and "ș"
// both give "ș", "STRASSE" and "Straße" both "strasse". For case-insensitive matching where an
// accent still tells words apart (the `fold_case` SQL function). Ill-formed UTF-8 sequences
// become U+FFFD.
std::string fold_case(std::string_view text);

// A random version-4 UUID: 36 characters, lower-case hex, 8-4-4-4-12.
std::string new_uuid();

// A random 8-character id over [0-9A-Za-z] (case-sensitive) for calls and one-time tokens.
// Uniqueness is the storer's business.
std::string short_id();

// The deterministic halves of the two generators, over 16 bytes of a version-4 UUID.
using UuidBytes = std::array<std::uint8_t, 16>;
// 16 random bytes with the version (4) and variant (10xx) bits set.
UuidBytes random_uuid_bytes();
std::string uuid_text(const UuidBytes& bytes);
// Bytes 0..3 (little-endian), 4, 5, 8 and 9 form a 64-bit number, written as its eight least
// significant base-62 digits, least significant first. Bytes 6 and 7 (the version) and 10..15
// are not used.
std::string short_id_from(const UuidBytes& bytes);

// The text with A-Z lower-cased and every other byte kept: for protocol tokens, codes and
// model names, never for words (see ro_fold).
std::string lower_ascii(std::string_view text);

// The bytes read as UTF-8, each maximal invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Percent-encoding for a value put into a URL: every byte of the UTF-8 text other than the ASCII
// letters, the digits and the four characters "-", ".", "_", "~" (the unreserved set of RFC 3986)
// becomes "%" and two upper-case hexadecimal digits. A blank is "%20", never "+"; "ș" is
// "%C8%99". Shared by the speech clients and the agents' HTTP tools, so it sits here at the
// bottom where both reach it.
std::string percent_encode(std::string_view text);

// UTF-8 text without the Unicode white space (the White_Space property) and U+FEFF (a byte-order
// mark a paste brings, invisible) at both ends, as every "trimmed" value of the system is meant;
// the page trims its texts the same way before it counts them (ui/src/bridge/bounds.ts).
std::string_view trim(std::string_view text);

}  // namespace vortell::util
