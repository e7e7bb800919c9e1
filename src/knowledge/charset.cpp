// `decode_text`: the labels and decoders of the WHATWG Encoding Standard, with ICU's converters
// doing the decoding. The standard's label table is below; three of its encodings ICU lacks or
// treats differently are decoded here (ISO-8859-16, x-user-defined, replacement).
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "core/util.h"
#include "knowledge/extract.h"
#include "knowledge/kinds_impl.h"

namespace vortell::knowledge {

namespace {

// The standard's encodings: an ICU converter name, or one of the decoders written here.
enum class Decoder { icu, utf8, iso_8859_16, user_defined, replacement };

// Selects the branch `decode_with` takes. `icu_name` is read only for `Decoder::icu` and is null
// for the other decoders.
struct Encoding {
    Decoder decoder;
    const char* icu_name;  // for Decoder::icu
};

// One row of the lookup table. `encoding_for` compares the lower-cased input with `label` exactly,
// so a row containing a capital letter would never match.
struct Label {
    std::string_view label;
    Encoding encoding;
};

constexpr Encoding kUtf8{Decoder::utf8, nullptr};
// Stores the pointer without copying the name, so pass a string literal or something else that
// lives as long as the program.
constexpr Encoding icu(const char* name) { return {Decoder::icu, name}; }

// Every label of the WHATWG Encoding Standard, lower case. Where the standard's decoder is a
// superset of the named charset, the ICU converter of that superset is used: GBK is decoded as
// gb18030, Big5 as Big5-HKSCS, Shift_JIS as windows-31j, EUC-KR as windows-949, and the
// Latin-1 and ASCII labels as windows-1252.
constexpr std::array kLabels = std::to_array<Label>({
    {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8}, {"utf-8", kUtf8},
    {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},
    {"866", icu("IBM866")}, {"cp866", icu("IBM866")}, {"csibm866", icu("IBM866")}, {"ibm866", icu("IBM866")},
    {"csisolatin2", icu("ISO-8859-2")}, {"iso-8859-2", icu("ISO-8859-2")}, {"iso-ir-101", icu("ISO-8859-2")},
    {"iso8859-2", icu("ISO-8859-2")}, {"iso88592", icu("ISO-8859-2")}, {"iso_8859-2", icu("ISO-8859-2")},
    {"iso_8859-2:1987", icu("ISO-8859-2")}, {"l2", icu("ISO-8859-2")}, {"latin2", icu("ISO-8859-2")},
    {"csisolatin3", icu("ISO-8859-3")}, {"iso-8859-3", icu("ISO-8859-3")}, {"iso-ir-109", icu("ISO-8859-3")},
    {"iso8859-3", icu("ISO-8859-3")}, {"iso88593", icu("ISO-8859-3")}, {"iso_8859-3", icu("ISO-8859-3")},
    {"iso_8859-3:1988", icu("ISO-8859-3")}, {"l3", icu("ISO-8859-3")}, {"latin3", icu("ISO-8859-3")},
    {"csisolatin4", icu("ISO-8859-4")}, {"iso-8859-4", icu("ISO-8859-4")}, {"iso-ir-110", icu("ISO-8859-4")},
    {"iso8859-4", icu("ISO-8859-4")}, {"iso88594", icu("ISO-8859-4")}, {"iso_8859-4", icu("ISO-8859-4")},
    {"iso_8859-4:1988", icu("ISO-8859-4")}, {"l4", icu("ISO-8859-4")}, {"latin4", icu("ISO-8859-4")},
    {"csisolatincyrillic", icu("ISO-8859-5")}, {"cyrillic", icu("ISO-8859-5")}, {"iso-8859-5", icu("ISO-8859-5")},
    {"iso-ir-144", icu("ISO-8859-5")}, {"iso8859-5", icu("ISO-8859-5")}, {"iso88595", icu("ISO-8859-5")},
    {"iso_8859-5", icu("ISO-8859-5")}, {"iso_8859-5:1988", icu("ISO-8859-5")},
    {"arabic", icu("ISO-8859-6")}, {"asmo-708", icu("ISO-8859-6")}, {"csiso88596e", icu("ISO-8859-6")},
    {"csiso88596i", icu("ISO-8859-6")}, {"csisolatinarabic", icu("ISO-8859-6")}, {"ecma-114", icu("ISO-8859-6")},
    {"iso-8859-6", icu("ISO-8859-6")}, {"iso-8859-6-e", icu("ISO-8859-6")}, {"iso-8859-6-i", icu("ISO-8859-6")},
    {"iso-ir-127", icu("ISO-8859-6")}, {"iso8859-6", icu("ISO-8859-6")}, {"iso88596", icu("ISO-8859-6")},
    {"iso_8859-6", icu("ISO-8859-6")}, {"iso_8859-6:1987", icu("ISO-8859-6")},
    {"csisolatingreek", icu("ISO-8859-7")}, {"ecma-118", icu("ISO-8859-7")}, {"elot_928", icu("ISO-8859-7")},
    {"greek", icu("ISO-8859-7")}, {"greek8", icu("ISO-8859-7")}, {"iso-8859-7", icu("ISO-8859-7")},
    {"iso-ir-126", icu("ISO-8859-7")}, {"iso8859-7", icu("ISO-8859-7")}, {"iso88597", icu("ISO-8859-7")},
    {"iso_8859-7", icu("ISO-8859-7")}, {"iso_8859-7:1987", icu("ISO-8859-7")}, {"sun_eu_greek", icu("ISO-8859-7")},
    {"csiso88598e", icu("ISO-8859-8")}, {"csisolatinhebrew", icu("ISO-8859-8")}, {"hebrew", icu("ISO-8859-8")},
    {"iso-8859-8", icu("ISO-8859-8")}, {"iso-8859-8-e", icu("ISO-8859-8")}, {"iso-ir-138", icu("ISO-8859-8")},
    {"iso8859-8", icu("ISO-8859-8")}, {"iso88598", icu("ISO-8859-8")}, {"iso_8859-8", icu("ISO-8859-8")},
    {"iso_8859-8:1988", icu("ISO-8859-8")}, {"visual", icu("ISO-8859-8")},
    {"csiso88598i", icu("ISO-8859-8")}, {"iso-8859-8-i", icu("ISO-8859-8")}, {"logical", icu("ISO-8859-8")},
    {"csisolatin6", icu("ISO-8859-10")}, {"iso-8859-10", icu("ISO-8859-10")}, {"iso-ir-157", icu("ISO-8859-10")},
    {"iso8859-10", icu("ISO-8859-10")}, {"iso885910", icu("ISO-8859-10")}, {"l6", icu("ISO-8859-10")},
    {"latin6", icu("ISO-8859-10")},
    {"iso-8859-13", icu("ISO-8859-13")}, {"iso8859-13", icu("ISO-8859-13")}, {"iso885913", icu("ISO-8859-13")},
    {"iso-8859-14", icu("ISO-8859-14")}, {"iso8859-14", icu("ISO-8859-14")}, {"iso885914", icu("ISO-8859-14")},
    {"csisolatin9", icu("ISO-8859-15")}, {"iso-8859-15", icu("ISO-8859-15")}, {"iso8859-15", icu("ISO-8859-15")},
    {"iso885915", icu("ISO-8859-15")}, {"iso_8859-15", icu("ISO-8859-15")}, {"l9", icu("ISO-8859-15")},
    {"iso-8859-16", {Decoder::iso_8859_16, nullptr}},
    {"cskoi8r", icu("KOI8-R")}, {"koi", icu("KOI8-R")}, {"koi8", icu("KOI8-R")}, {"koi8-r", icu("KOI8-R")},
    {"koi8_r", icu("KOI8-R")},
    {"koi8-ru", icu("KOI8-U")}, {"koi8-u", icu("KOI8-U")},
    {"csmacintosh", icu("macintosh")}, {"mac", icu("macintosh")}, {"macintosh", icu("macintosh")},
    {"x-mac-roman", icu("macintosh")},
    {"dos-874", icu("windows-874")}, {"iso-8859-11", icu("windows-874")}, {"iso8859-11", icu("windows-874")},
    {"iso885911", icu("windows-874")}, {"tis-620", icu("windows-874")}, {"windows-874", icu("windows-874")},
    {"cp1250", icu("windows-1250")}, {"windows-1250", icu("windows-1250")}, {"x-cp1250", icu("windows-1250")},
    {"cp1251", icu("windows-1251")}, {"windows-1251", icu("windows-1251")}, {"x-cp1251", icu("windows-1251")},
    {"ansi_x3.4-1968", icu("windows-1252")}, {"ascii", icu("windows-1252")}, {"cp1252", icu("windows-1252")},
    {"cp819", icu("windows-1252")}, {"csisolatin1", icu("windows-1252")}, {"ibm819", icu("windows-1252")},
    {"iso-8859-1", icu("windows-1252")}, {"iso-ir-100", icu("windows-1252")}, {"iso8859-1", icu("windows-1252")},
    {"iso88591", icu("windows-1252")}, {"iso_8859-1", icu("windows-1252")}, {"iso_8859-1:1987", icu("windows-1252")},
    {"l1", icu("windows-1252")}, {"latin1", icu("windows-1252")}, {"us-ascii", icu("windows-1252")},
    {"windows-1252", icu("windows-1252")}, {"x-cp1252", icu("windows-1252")},
    {"cp1253", icu("windows-1253")}, {"windows-1253", icu("windows-1253")}, {"x-cp1253", icu("windows-1253")},
    {"cp1254", icu("windows-1254")}, {"csisolatin5", icu("windows-1254")}, {"iso-8859-9", icu("windows-1254")},
    {"iso-ir-148", icu("windows-1254")}, {"iso8859-9", icu("windows-1254")}, {"iso88599", icu("windows-1254")},
    {"iso_8859-9", icu("windows-1254")}, {"iso_8859-9:1989", icu("windows-1254")}, {"l5", icu("windows-1254")},
    {"latin5", icu("windows-1254")}, {"windows-1254", icu("windows-1254")}, {"x-cp1254", icu("windows-1254")},
    {"cp1255", icu("windows-1255")}, {"windows-1255", icu("windows-1255")}, {"x-cp1255", icu("windows-1255")},
    {"cp1256", icu("windows-1256")}, {"windows-1256", icu("windows-1256")}, {"x-cp1256", icu("windows-1256")},
    {"cp1257", icu("windows-1257")}, {"windows-1257", icu("windows-1257")}, {"x-cp1257", icu("windows-1257")},
    {"cp1258", icu("windows-1258")}, {"windows-1258", icu("windows-1258")}, {"x-cp1258", icu("windows-1258")},
    {"x-mac-cyrillic", icu("x-mac-cyrillic")}, {"x-mac-ukrainian", icu("x-mac-cyrillic")},
    {"chinese", icu("GB18030")}, {"csgb2312", icu("GB18030")}, {"csiso58gb231280", icu("GB18030")},
    {"gb2312", icu("GB18030")}, {"gb_2312", icu("GB18030")}, {"gb_2312-80", icu("GB18030")}, {"gbk", icu("GB18030")},
    {"iso-ir-58", icu("GB18030")}, {"x-gbk", icu("GB18030")}, {"gb18030", icu("GB18030")},
    {"big5", icu("Big5-HKSCS")}, {"big5-hkscs", icu("Big5-HKSCS")}, {"cn-big5", icu("Big5-HKSCS")},
    {"csbig5", icu("Big5-HKSCS")}, {"x-x-big5", icu("Big5-HKSCS")},
    {"cseucpkdfmtjapanese", icu("EUC-JP")}, {"euc-jp", icu("EUC-JP")}, {"x-euc-jp", icu("EUC-JP")},
    {"csiso2022jp", icu("ISO-2022-JP")}, {"iso-2022-jp", icu("ISO-2022-JP")},
    {"csshiftjis", icu("windows-31j")}, {"ms932", icu("windows-31j")}, {"ms_kanji", icu("windows-31j")},
    {"shift-jis", icu("windows-31j")}, {"shift_jis", icu("windows-31j")}, {"sjis", icu("windows-31j")},
    {"windows-31j", icu("windows-31j")}, {"x-sjis", icu("windows-31j")},
    {"cseuckr", icu("windows-949")}, {"csksc56011987", icu("windows-949")}, {"euc-kr", icu("windows-949")},
    {"iso-ir-149", icu("windows-949")}, {"korean", icu("windows-949")}, {"ks_c_5601-1987", icu("windows-949")},
    {"ks_c_5601-1989", icu("windows-949")}, {"ksc5601", icu("windows-949")}, {"ksc_5601", icu("windows-949")},
    {"windows-949", icu("windows-949")},
    {"csiso2022kr", {Decoder::replacement, nullptr}}, {"hz-gb-2312", {Decoder::replacement, nullptr}},
    {"iso-2022-cn", {Decoder::replacement, nullptr}}, {"iso-2022-cn-ext", {Decoder::replacement, nullptr}},
    {"iso-2022-kr", {Decoder::replacement, nullptr}}, {"replacement", {Decoder::replacement, nullptr}},
    {"unicodefffe", icu("UTF-16BE")}, {"utf-16be", icu("UTF-16BE")},
    {"csunicode", icu("UTF-16LE")}, {"iso-10646-ucs-2", icu("UTF-16LE")}, {"ucs-2", icu("UTF-16LE")},
    {"unicode", icu("UTF-16LE")}, {"unicodefeff", icu("UTF-16LE")}, {"utf-16", icu("UTF-16LE")},
    {"utf-16le", icu("UTF-16LE")},
    {"x-user-defined", {Decoder::user_defined, nullptr}},
});

// The guess for bytes that are not valid UTF-8 and carry no usable label. It is a single-byte code
// page for Central European languages, Romanian included.
constexpr Encoding kWindows1250 = icu("windows-1250");
constexpr char32_t kReplacement = 0xFFFD;

// ISO-8859-16 (the Romanian Latin-10), bytes A0..FF; ICU's data on Debian leaves it out.
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// The standard's decoders emit U+FFFD for every error; ICU's default would give U+001A for
// unassigned bytes of some single-byte tables.
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                    UErrorCode* err) {
    // ICU also calls this function for converter life-cycle events, where there is no bad input to
    // replace and nothing may be written.
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
    *err = U_ZERO_ERROR;
    static const UChar fffd = 0xFFFD;
    // ICU enters the callback with `err` already set to the conversion error. Clearing it first is
    // what lets this write happen, since ICU functions do nothing when handed a failure, and it
    // tells the converter to carry on after the bad bytes.
    ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

// Lets `unique_ptr` close the converter on every return path. The deleter is not run for a null
// pointer, so a failed open needs no special case.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes in two steps, from the named charset to UTF-16 and from there to UTF-8. Malformed input
// becomes U+FFFD instead of an error, so the caller gets no sign that anything was replaced.
// Byte-order marks are the caller's business: `decode_sniffing_bom` removes them before calling.
std::string decode_with_icu(std::string_view bytes, const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &err));
    if (U_FAILURE(err) || !conv) return util::utf8_lossy(bytes);  // ICU data missing: never fails
    ucnv_setToUCallBack(conv.get(), to_replacement, nullptr, nullptr, nullptr, &err);

    std::u16string wide;
    // A first guess at one UTF-16 unit per byte, plus some slack that also keeps the buffer
    // non-empty for empty input. The loop below grows it if that is too little.
    wide.resize(bytes.size() + 16);
    const char* src = bytes.data();
    const char* src_end = src + bytes.size();
    std::size_t used = 0;
    // Each round continues where the last one stopped: `src` has been advanced by ICU, `used`
    // counts the units written so far, and the converter holds any output that did not fit.
    for (;;) {
        // The pointers are worked out again in every round because the `resize` at the end of the
        // loop can move the storage. Only the offset `used` stays valid across it.
        UChar* dst = reinterpret_cast<UChar*>(wide.data()) + used;
        UChar* dst_start = dst;
        UChar* dst_end = reinterpret_cast<UChar*>(wide.data()) + wide.size();
        // The overflow status of the previous round counts as a failure, and ICU would return at
        // once if it were still set.
        err = U_ZERO_ERROR;
        // The flush argument is true because the whole input is present. A multi-byte character
        // cut off at the end is therefore reported to the callback and becomes U+FFFD, instead of
        // waiting inside the converter for more bytes.
        ucnv_toUnicode(conv.get(), &dst, dst_end, &src, src_end, nullptr, true, &err);
        used += static_cast<std::size_t>(dst - dst_start);
        // Only a full buffer is worth another round. Success and any other error both end the
        // loop, and what was decoded up to then is kept.
        if (err != U_BUFFER_OVERFLOW_ERROR) break;
        wide.resize(wide.size() * 2);
    }
    wide.resize(used);

    std::string out;
    // One UTF-16 unit needs at most 3 bytes of UTF-8, and a surrogate pair needs 4 bytes for its 2
    // units, so three times the units always suffices. For example, 10 units get 31 bytes, the
    // extra one leaving room for ICU's terminating zero.
    out.resize(used * 3 + 1);
    int32_t out_len = 0;
    err = U_ZERO_ERROR;
    // An unpaired surrogate in the UTF-16 text has no UTF-8 form, and the plain conversion would
    // fail on it; this variant writes U+FFFD in its place.
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len,
                       reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(used), 0xFFFD, nullptr, &err);
    // Trims the buffer to the bytes actually written. If the conversion failed, the result is an
    // empty string, not a half-filled buffer.
    out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(out_len) : 0);
    return out;
}

// Decodes with exactly the given encoding and does not look for a byte-order mark. Call it through
// `decode_sniffing_bom` when the bytes may start with one.
std::string decode_with(std::string_view bytes, const Encoding& enc) {
    switch (enc.decoder) {
        case Decoder::utf8:
            return util::utf8_lossy(bytes);
        case Decoder::icu:
            return decode_with_icu(bytes, enc.icu_name);
        case Decoder::replacement: {
            std::string out;
            // The content is not decoded at all: any non-empty input, whatever its length, gives a
            // single U+FFFD, and empty input stays empty.
            if (!bytes.empty()) utf8::append(out, kReplacement);
            return out;
        }
        case Decoder::iso_8859_16: {
            std::string out;
            out.reserve(bytes.size() + bytes.size() / 2);
            // The loop variable must be unsigned, or bytes from 0x80 up would be negative and pass
            // the comparison. Bytes below 0xA0 equal their code points; the rest index the table
            // from zero, so 0xAA reads entry 10, which is U+0218.
            for (unsigned char b : bytes) utf8::append(out, b < 0xA0 ? char32_t{b} : char32_t{kIso8859_16High[b - 0xA0]});
            return out;
        }
        case Decoder::user_defined: {
            std::string out;
            out.reserve(bytes.size() * 2);
            // ASCII passes unchanged and the upper half moves to the private use area, so each
            // byte can be recovered from its character: 0x80 becomes U+F780 and 0xFF becomes
            // U+F7FF.
            for (unsigned char b : bytes) utf8::append(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + b - 0x80u});
            return out;
        }
    }
    // Every enumerator returns inside the switch; this gives a defined result for a value outside
    // the enumeration.
    return util::utf8_lossy(bytes);
}

// The standard's "decode": a byte-order mark at the start picks UTF-8 or UTF-16 whatever the
// encoding, and is removed.
std::string decode_sniffing_bom(std::string_view bytes, const Encoding& enc) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return util::utf8_lossy(bytes.substr(3));
    // A mark outranks the label. The bytes FF FE 41 00 decode to "A" as little-endian UTF-16 even
    // when `enc` names a single-byte charset. No mark is a prefix of another, so the order of
    // these tests does not matter.
    if (bytes.starts_with("\xFE\xFF")) return decode_with_icu(bytes.substr(2), "UTF-16BE");
    if (bytes.starts_with("\xFF\xFE")) return decode_with_icu(bytes.substr(2), "UTF-16LE");
    return decode_with(bytes, enc);
}

// Ignores case and surrounding white space, so " Latin1 " finds the row "latin1". The result
// points into the constant table and is never freed; null means the label is unknown.
const Encoding* encoding_for(std::string_view label) {
    const std::string key = util::lower_ascii(util::trim(label));
    for (const auto& l : kLabels) {
        if (l.label == key) return &l.encoding;
    }
    return nullptr;
}

}  // namespace

namespace detail {

// Accepts exactly well-formed UTF-8 and does not change or repair anything. `decode_text` uses the
// answer to choose between keeping the bytes and falling back to Windows-1250, so a looser test
// here would let malformed text through undecoded. Empty input is valid.
bool valid_utf8(std::string_view s) {
    const auto n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Bounds for the second byte only. A few lead bytes narrow them below; later bytes always
        // use 80..BF.
        unsigned lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // After E0, a second byte below A0 would encode a character under U+0800, which fits
            // in two bytes.
            if (c == 0xE0) lo = 0xA0;
            // After ED, a second byte above 9F would encode a surrogate, U+D800 to U+DFFF.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // The same two limits for four bytes: F0 needs at least 90 to reach U+10000, and F4
            // allows at most 8F so as not to pass U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Reached by a continuation byte without a lead, by C0 and C1, and by F5 and above.
            return false;
        }
        // Checked before the loop reads ahead, so a character cut off at the end is refused
        // without reading past the view.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            // E2 82 AC passes, since both following bytes lie in 80..BF. ED A0 80 fails at the
            // second byte, because A0 is above the narrowed limit 9F.
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace detail

// Tries the sources of evidence in order: a label for something other than UTF-8, then whether the
// bytes are valid UTF-8, then Windows-1250. A non-UTF-8 label is followed even when the bytes
// would also pass as UTF-8.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset) {
    // Removed up front because the UTF-8 path below returns the bytes as they are, and the mark
    // would otherwise stay as an invisible first character.
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (charset) {
        const Encoding* enc = encoding_for(*charset);
        // An unknown label, or one that says UTF-8, is not taken at its word and falls through to
        // the check of the bytes. Text labelled "utf-8" that contains a lone 0xBA is thus read as
        // Windows-1250.
        if (enc && enc->decoder != Decoder::utf8) return decode_sniffing_bom(bytes, *enc);
    }
    if (detail::valid_utf8(bytes)) return std::string(bytes);
    // UTF-16 files without a label arrive here too: their FF FE or FE FF mark is never valid
    // UTF-8, and the sniffing picks the right converter before Windows-1250 is considered.
    return decode_sniffing_bom(bytes, kWindows1250);
}

}  // namespace vortell::knowledge
