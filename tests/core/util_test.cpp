#include "core/util.h"

#include <set>

#include <gtest/gtest.h>

namespace vortell::util {
namespace {

struct Case {
    const char* input;
    const char* expected;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }
};

class MaskPhone : public ::testing::TestWithParam<Case> {};

TEST_P(MaskPhone, MasksAsShown) { EXPECT_EQ(mask_phone(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskPhone,
    ::testing::Values(
        Case{"", ""}, Case{"   ", ""}, Case{"12345", "12345"}, Case{" 12-34 ", "12-34"},
        Case{"+40 700 123 456", "+40 700 *** 456"}, Case{"  +40700123456\t", "+40 700 *** 456"},
        Case{"+40 21 000 0456", "+40 210 *** 456"},
        // Without the plus sign the Romanian form does not apply.
        Case{"0040700123456", "00407 *** 456"}, Case{"40700123456", "40700 *** 456"},
        // Plus and 40, but not 11 digits.
        Case{"+407001234567", "+40700 *** 567"}, Case{"0700 123 456", "07001 *** 456"},
        Case{"+4915100000789", "+49151 *** 789"}, Case{"123456", "123 *** 456"},
        Case{"1234567", "1234 *** 567"}, Case{"12345678", "12345 *** 678"},
        Case{"tel 0700-123-456", "07001 *** 456"},
        // A plus sign that is not the first character after trimming is dropped.
        Case{"tel +40700123456", "40700 *** 456"},
        // Non-breaking spaces are white space too.
        Case{"\u00a0+40700123456\u00a0", "+40 700 *** 456"},
        // Non-ASCII digits do not count.
        Case{"٠١٢٣٤٥٦٧", "٠١٢٣٤٥٦٧"}));

class MaskSecret : public ::testing::TestWithParam<Case> {};

TEST_P(MaskSecret, MasksAsShown) { EXPECT_EQ(mask_secret(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskSecret,
    ::testing::Values(Case{"", "••••"}, Case{"abcdefg", "••••"}, Case{"abcdefgh", "••••efgh"},
                      Case{"  abcdefgh \n", "••••efgh"}, Case{"   abcdefg   ", "••••"},
                      Case{"sk-proj-0123456789wxyz", "••••wxyz"},
                      // Characters, not bytes: seven two-byte letters stay hidden...
                      Case{"ăâîșțăâ", "••••"},
                      // ...and the last four are whole characters.
                      Case{"ăâîșțăâî", "••••țăâî"}, Case{"key-🔑🔑🔑🔑", "••••🔑🔑🔑🔑"}));

struct DateCase {
    std::int64_t at_ms;
    std::int32_t offset_min;
    const char* expected;
    friend void PrintTo(const DateCase& c, std::ostream* os) {
        *os << c.at_ms << " @" << c.offset_min;
    }
};

class FormatLocalDatetime : public ::testing::TestWithParam<DateCase> {};

TEST_P(FormatLocalDatetime, WritesYearMonthDayHourMinute) {
    EXPECT_EQ(format_local_datetime(GetParam().at_ms, GetParam().offset_min), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLocalDatetime,
    ::testing::Values(DateCase{0, 0, "1970-01-01 00:00"}, DateCase{-1, 0, "1969-12-31 23:59"},
                      DateCase{0, 120, "1970-01-01 02:00"}, DateCase{0, -60, "1969-12-31 23:00"},
                      DateCase{59'999, 0, "1970-01-01 00:00"},
                      DateCase{-60'000, 0, "1969-12-31 23:59"},
                      DateCase{-60'001, 0, "1969-12-31 23:58"},
                      // 2024-03-05 09:07:59.999 UTC; leap year and two-digit padding.
                      DateCase{1'709'629'679'999, 0, "2024-03-05 09:07"},
                      DateCase{1'709'251'200'000, 0, "2024-03-01 00:00"},
                      DateCase{1'709'251'199'000, 0, "2024-02-29 23:59"},
                      // Offsets that cross a day and a year.
                      DateCase{1'704'065'400'000, 180, "2024-01-01 02:30"},
                      DateCase{1'704'067'200'000, -330, "2023-12-31 18:30"},
                      // Century rules: 2000 is a leap year, 2100 is not.
                      DateCase{951'782'400'000, 0, "2000-02-29 00:00"},
                      DateCase{4'107'542'400'000, 0, "2100-03-01 00:00"},
                      // Before year 1000 the year is still four digits.
                      DateCase{-30'610'224'000'000, 0, "1000-01-01 00:00"},
                      DateCase{-59'011'459'200'000, 0, "0100-01-01 00:00"}));

TEST(FormatLocalDatetime, ExtremeInstantsDoNotOverflow) {
    EXPECT_FALSE(format_local_datetime(INT64_MIN, INT32_MIN).empty());
    EXPECT_FALSE(format_local_datetime(INT64_MAX, INT32_MAX).empty());
}

TEST(NowMs, IsAfterThisCodeWasWritten) {
    const std::int64_t now = now_ms();
    EXPECT_GT(now, 1'700'000'000'000);
    EXPECT_LE(now, now_ms());
}

class RoFold : public ::testing::TestWithParam<Case> {};

TEST_P(RoFold, FoldsAsShown) { EXPECT_EQ(ro_fold(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RoFold,
    ::testing::Values(
        Case{"", ""}, Case{"Știință", "stiinta"}, Case{"Ştiinţă", "stiinta"},
        Case{"ȘTIINȚĂ", "stiinta"}, Case{"ÎNCĂ", "inca"}, Case{"ȘȚĂÂÎșțăâî", "staaistaai"},
        // Spaces and punctuation stay; ASCII is only lower-cased.
        Case{"Bună ziua, Ion-Vasile!", "buna ziua, ion-vasile!"},
        Case{"Hello, World 42", "hello, world 42"},
        // Characters without a decomposition are only lower-cased.
        Case{"STRASSE ß Ø", "strasse ß ø"},
        // Already decomposed input loses its marks too (a + combining breve).
        Case{"a\u0306", "a"},
        // Enclosing and spacing marks are dropped as well (Me, Mc).
        Case{"x\u20dd", "x"}, Case{"\u0915\u093e", "\u0915"},
        // Each character on its own: a capital sigma at a word's end is not a final sigma.
        Case{"ΟΔΟΣ", "οδοσ"},
        // The dotted capital I decomposes, so only the i is left.
        Case{"İstanbul", "istanbul"},
        // Compatibility characters are not decomposed canonically.
        Case{"ﬁ", "ﬁ"}));

TEST(RoFold, IllFormedBytesBecomeReplacementCharacters) {
    EXPECT_EQ(ro_fold("A\xff" "B"), "a\uFFFD" "b");
    EXPECT_EQ(ro_fold("Ă\xc3"), "a\uFFFD");
    EXPECT_EQ(ro_fold("X\xe2\x82Y"), "x\uFFFDy");  // a truncated sequence is one character
}

TEST(FoldCase, FoldsCaseAndKeepsAccents) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"Hello, World 42", "hello, world 42"},
        {"ȘTIINȚĂ Știință", "știință știință"},  // accents tell words apart, so they stay
        {"Ş ş", "ş ş"},                          // the cedilla forms fold to each other, not to the comma ones
        {"STRASSE Straße", "strasse strasse"},  // full folding: ß is two letters
        {"ΟΔΟΣ οδος", "οδοσ οδοσ"},
        {"A\xff" "B", "a\uFFFD" "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_case(c.input), c.expected) << c.input;
}

TEST(Uuid, IsLowerCaseVersionFourText) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = new_uuid();
        ASSERT_EQ(u.size(), 36u) << u;
        for (std::size_t j = 0; j < u.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                ASSERT_EQ(u[j], '-') << u;
            } else {
                ASSERT_TRUE((u[j] >= '0' && u[j] <= '9') || (u[j] >= 'a' && u[j] <= 'f')) << u;
            }
        }
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, TextFollowsTheBytes) {
    const UuidBytes b = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(uuid_text(b), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(ShortId, IsEightCharactersOfTheAlphabet) {
    constexpr std::string_view kAlphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = short_id();
        ASSERT_EQ(id.size(), 8u) << id;
        for (char ch : id) ASSERT_NE(kAlphabet.find(ch), std::string_view::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST(ShortId, ReadsTheChosenBytesLeastSignificantDigitFirst) {
    UuidBytes b{};
    EXPECT_EQ(short_id_from(b), "00000000");
    b[0] = 1;
    EXPECT_EQ(short_id_from(b), "10000000");
    b[0] = 62;  // 62 = "10" in base 62, written backwards
    EXPECT_EQ(short_id_from(b), "01000000");
    // Bytes 6, 7 (version) and 10..15 do not count.
    UuidBytes unused{};
    unused[6] = 0x4f;
    unused[7] = 0xff;
    for (std::size_t i = 10; i < 16; ++i) unused[i] = 0xff;
    EXPECT_EQ(short_id_from(unused), "00000000");
    // Byte 9 is the top byte: v = 2^56 = 72057594037927936.
    UuidBytes top{};
    top[9] = 1;
    std::uint64_t v = std::uint64_t{1} << 56;
    std::string expected;
    constexpr std::string_view kAlphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 8; ++i, v /= 62) expected.push_back(kAlphabet[v % 62]);
    EXPECT_EQ(short_id_from(top), expected);
    // Little-endian bytes 0..3 then 4, 5, 8: v = 0x0000'0302'0100'0000 + 0x04030201.
    UuidBytes mixed{};
    mixed[0] = 0x01; mixed[1] = 0x02; mixed[2] = 0x03; mixed[3] = 0x04;
    mixed[4] = 0x01; mixed[5] = 0x02; mixed[8] = 0x03;
    std::uint64_t m = 0x0003'0201'0403'0201ull;
    std::string expected_mixed;
    for (int i = 0; i < 8; ++i, m /= 62) expected_mixed.push_back(kAlphabet[m % 62]);
    EXPECT_EQ(short_id_from(mixed), expected_mixed);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAndTheByteOrderMark) {
    EXPECT_EQ(trim(" \t\u00a0\u2003x y\u3000\n\u0085"), "x y");
    // U+FEFF, which a paste brings and which shows nothing, goes as the page's trim drops it; it
    // stays inside, and other zero-width characters stay everywhere.
    EXPECT_EQ(trim("\uFEFFx\uFEFFy \uFEFF"), "x\uFEFFy");
    EXPECT_EQ(trim("\u200bx"), "\u200bx");
    EXPECT_EQ(trim("\xff "), "\xff");
}

// Everything outside the RFC 3986 unreserved set is encoded byte by byte, upper-case hex.
struct PercentCase {
    std::string_view input;
    std::string_view expected;
};
class PercentEncode : public ::testing::TestWithParam<PercentCase> {};
TEST_P(PercentEncode, EncodesAsShown) { EXPECT_EQ(percent_encode(GetParam().input), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncode,
    ::testing::Values(PercentCase{"", ""}, PercentCase{"AZaz09-._~", "AZaz09-._~"},
                      PercentCase{"+40 721 000 000", "%2B40%20721%20000%20000"}, PercentCase{"ș", "%C8%99"},
                      PercentCase{"a/b?c#d&e=f%g", "a%2Fb%3Fc%23d%26e%3Df%25g"},
                      PercentCase{"{x}@:", "%7Bx%7D%40%3A"}, PercentCase{std::string_view("\0\x7f\xff", 3), "%00%7F%FF"}));

}  // namespace
}  // namespace vortell::util
