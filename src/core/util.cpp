/*
 * Holds the small text, time and id helpers that other code builds on. Text helpers read UTF-8
 * through ICU or the utf8 functions and accept ill-formed input; the masks trim first and then cut
 * by digits or characters. Ids start as sixteen random bytes, which are written out either as a
 * UUID or as eight base-62 characters. Functions that take bytes or an instant as arguments give
 * the same result each time, and only now_ms and the random ones reach outside.
 */
#include "core/util.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/bytestream.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/utf8.h"

namespace vortell::util {
namespace {

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";

// What trimming drops at either end: white space, and U+FEFF, the zero width no-break space that a
// paste brings as a byte-order mark, which shows nothing (the page's own trim drops it as well).
bool trimmed_away(UChar32 c) { return c == 0xFEFF || utf8::is_white_space(static_cast<char32_t>(c)); }

}  // namespace

// An ill-formed byte is not white space and stops the trimming.
std::string_view trim(std::string_view s) {
    // The result is a view into the given text, so the caller must keep that text alive; trimming
    // a temporary string leaves the view dangling.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        // U8_NEXT gives a negative value for an ill-formed sequence. begin moves only after a
        // character is known to be dropped, so the one that stops the loop stays in the result.
        if (c < 0 || !trimmed_away(c)) break;
        begin = next;
    }
    std::int32_t end = n;
    // The backward walk is bounded by begin, so text made only of white space gives an empty view
    // and the two ends cannot cross.
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !trimmed_away(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

bool is_ascii(std::string_view s) {
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

void append_utf8(std::string& out, UChar32 c) {
    char buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, U8_MAX_LENGTH, c, error);
    // When ICU refuses the value nothing is appended, so no half-written character gets into the
    // text.
    if (!error) out.append(buf, static_cast<std::size_t>(len));
}

// The full lower-case mapping of one character on its own (no context, so a lone capital sigma
// is never taken for a final one; the root locale, so no language-specific rules).
void append_full_lower(std::string& out, UChar32 c) {
    // ICU's string functions work in UTF-16, where a character past U+FFFF takes two units, hence
    // the room for two.
    UChar src[2];
    std::int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, c, error);
    if (error) return;  // not a scalar value; never produced by the UTF-8 decoder
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    // The string form is used because one character can lower to several: U+0130 becomes "i" and a
    // combining dot. The simple mapping used on failure gives just one.
    const std::int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &status);
    if (U_FAILURE(status)) {
        append_utf8(out, u_tolower(c));
        return;
    }
    for (std::int32_t i = 0; i < dst_len;) {
        UChar32 lc;
        U16_NEXT(dst, i, dst_len, lc);
        append_utf8(out, lc);
    }
}

const icu::Normalizer2* nfd() {
    // Fetched once, on first use. ICU owns the instance, so it must not be deleted; a null result
    // is kept and makes ro_fold go on without decomposing.
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return instance;
}

constexpr std::string_view kBase62 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

std::string mask_phone(std::string_view phone) {
    const std::string_view t = trim(phone);
    const bool plus = !t.empty() && t.front() == '+';
    std::string digits;
    for (char ch : t) {
        if (ch >= '0' && ch <= '9') digits.push_back(ch);
    }
    const std::size_t n = digits.size();
    // Too short to split: the trimmed text comes back as it is. Returning here also keeps n - 3
    // below from wrapping around.
    if (n < 6) return std::string(t);
    // Numbers with "+40" and nine more digits are grouped in their own way: "+40712345678" gives
    // "+40 712 *** 678". Spaces and dashes in the input do not matter, as only the digits were
    // kept.
    if (plus && n == 11 && digits.starts_with("40")) {
        return fmt::format("+40 {} *** {}", digits.substr(2, 3), digits.substr(8, 3));
    }
    // Other numbers show up to five leading digits and the last three: "+441234567890" gives
    // "+44123 *** 890". The cap of n - 3 stops the head from overlapping the tail in short ones.
    const std::size_t k = std::min<std::size_t>(5, n - 3);
    return fmt::format("{}{} *** {}", plus ? "+" : "", digits.substr(0, k), digits.substr(n - 3));
}

std::string mask_secret(std::string_view secret) {
    const std::string_view t = trim(secret);
    // Length is counted in characters, not bytes. Below eight, the four shown at the end would be
    // more than half of the secret, so only the bullets come back.
    if (utf8::scalar_count(t) < 8) return std::string(kBullets);
    std::string out(kBullets);
    out.append(utf8::last_scalars(t, 4));
    return out;
}

std::string format_local_datetime(std::int64_t at_ms, std::int32_t offset_min) {
    // Floor division keeps instants before 1970 on the right second, minute and day.
    auto floor_div = [](std::int64_t a, std::int64_t b) {
        const std::int64_t q = a / b;
        // C++ division rounds towards zero. One millisecond before 1970 would give second 0; the
        // correction gives -1, which prints as 1969-12-31 23:59 at offset 0.
        return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
    };
    const std::int64_t secs = floor_div(at_ms, 1000) + static_cast<std::int64_t>(offset_min) * 60;
    const std::int64_t days = floor_div(secs, 86400);
    // Since days was rounded down, this second of the day lies in 0..86399 for negative instants
    // too.
    const std::int64_t sod = secs - days * 86400;

    // Civil date from days since 1970-01-01 over 400-year eras of 146,097 days.
    const std::int64_t z = days + 719468;
    // The count now starts on 1 March of year 0, which puts a leap day at the end of its year.
    // With at_ms 0 and offset 120, z is 719468, era 4 and doe 135080.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // The quotients take out the leap days before dividing by 365. In the same example yoe is 369
    // and doy 306, counted from 1 March.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March = 0, so 10 and 11 are January and February, which belong to the
    // next civil year. Here mp is 10 and day 1, and the text is "1970-01-01 02:00".
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month, day, sod / 3600,
                       (sod % 3600) / 60);
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0, so callers never get a negative time.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string ro_fold(std::string_view text) {
    // Plain ASCII has no decompositions and no marks: only the case changes.
    if (is_ascii(text)) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    // Decompose straight from UTF-8 to UTF-8; ill-formed sequences become U+FFFD below.
    std::string decomposed;
    // Decomposing usually lengthens the text, as letters split into base and mark; the extra half
    // is only a guess to save reallocations.
    decomposed.reserve(text.size() + text.size() / 2);
    const icu::Normalizer2* n = nfd();
    UErrorCode status = U_ZERO_ERROR;
    if (n != nullptr) {
        icu::StringByteSink<std::string> sink(&decomposed);
        n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                         sink, nullptr, status);
    }
    // assign replaces whatever a failed call had already written to the sink. The text is then
    // folded without decomposition, so precomposed letters keep their marks.
    if (n == nullptr || U_FAILURE(status)) decomposed.assign(text);

    std::string out;
    out.reserve(decomposed.size());
    constexpr std::uint32_t kMarks = U_GC_MN_MASK | U_GC_MC_MASK | U_GC_ME_MASK;
    const auto* p = reinterpret_cast<const std::uint8_t*>(decomposed.data());
    const auto len = static_cast<std::int32_t>(decomposed.size());
    for (std::int32_t i = 0; i < len;) {
        if (p[i] < 0x80) {
            const char ch = static_cast<char>(p[i++]);
            out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) c = 0xFFFD;
        // After decomposition the diacritics stand alone and are dropped here: "Ș" arrives as "S"
        // and U+0326 and leaves as "s". Both the comma and the cedilla spelling therefore fold to
        // the same letter.
        if ((U_GET_GC_MASK(c) & kMarks) != 0) continue;
        // Only characters that change need the costlier string mapping; the rest are copied as
        // they are.
        if (u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
            append_full_lower(out, c);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::string fold_case(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Unlike ro_fold this keeps the diacritics, so "Ș" becomes "ș". Full folding can lengthen the
    // text: "ß" becomes "ss".
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

UuidBytes random_uuid_bytes() {
    // sodium_init is idempotent and thread-safe; randombytes_buf reads the kernel's source.
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    UuidBytes b{};
    randombytes_buf(b.data(), b.size());
    // These two lines set the fixed bits of a random UUID: the version, 4, in the high half of
    // byte 6, and the variant, binary 10, in the top bits of byte 8. The other 122 bits stay
    // random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return b;
}

std::string uuid_text(const UuidBytes& b) {
    std::string out;
    out.reserve(36);
    constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The dashes split the digits as 8-4-4-4-12, which with 32 digits makes the 36 characters
        // reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

std::string short_id_from(const UuidBytes& b) {
    // Bytes 6 and 7 are left out; byte 6 holds the constant version bits. The rest are joined
    // lowest byte first by explicit shifts, so the result does not depend on the machine's byte
    // order.
    std::uint64_t v = static_cast<std::uint64_t>(b[0]) | static_cast<std::uint64_t>(b[1]) << 8 |
                      static_cast<std::uint64_t>(b[2]) << 16 |
                      static_cast<std::uint64_t>(b[3]) << 24 |
                      static_cast<std::uint64_t>(b[4]) << 32 |
                      static_cast<std::uint64_t>(b[5]) << 40 |
                      static_cast<std::uint64_t>(b[8]) << 48 |
                      static_cast<std::uint64_t>(b[9]) << 56;
    std::string out(8, '0');
    for (char& ch : out) {
        // The lowest base-62 digit is written first: a value of 62 gives "01000000". What remains
        // of the value after eight digits is discarded, so the length is fixed.
        ch = kBase62[v % 62];
        v /= 62;
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of 0x80 and above are outside this range and stay as they are, so UTF-8 text
        // remains intact and only its ASCII letters change.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string new_uuid() { return uuid_text(random_uuid_bytes()); }

std::string short_id() { return short_id_from(random_uuid_bytes()); }

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // Fast path over ASCII runs.
            std::size_t j = i + 1;
            while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // The byte cannot start a character (a stray continuation, C0, C1 or F5 and above), so it
        // is replaced by itself and the next byte gets a fresh start.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            // Only the second byte has the narrowed range that depends on the lead; later ones may
            // be any continuation byte.
            const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";  // one replacement for the maximal invalid prefix
            // k is at least 1, so the loop moves on. The byte that broke the sequence is not
            // skipped: E2 82 41 gives one U+FFFD and then "A", where utf8::decode would count two
            // bad bytes.
            i += k;
        }
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Everything outside this set is escaped byte by byte: "ă" becomes "%C4%83" and a space
        // "%20". "/" and ":" are escaped too, so pass a single component and not a whole address.
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

}  // namespace vortell::util
