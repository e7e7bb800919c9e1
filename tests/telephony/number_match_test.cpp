// Number matching and display: the same line written in the forms carriers use, the tails that
// must not match by chance, withheld callers, and what a log line may show.
#include <gtest/gtest.h>

#include "telephony/number_match.h"

namespace vortell::telephony {
namespace {

TEST(DidMatches, SameLineInEveryNotation) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"+40 700 000 101", "0040700000101", true},       // blanks and 00 normalised
        {"+40 (700) 000-101", "+40.700.000.101", true},  // brackets, dashes, dots
        {"0700000101", "+40700000101", true},            // national form with its trunk zero
        {"40700000101", "+40700000101", true},           // digits without "+"
        {"sip-100", "100", true},                        // same digit string
        {"12345678", "+4012345678", true},               // a tail of exactly 8 digits
        {"1234567", "+401234567", false},                // a 7-digit tail is not enough
        {"+40700000101", "+40700000102", false},
        {"000101", "+40700000101", false},
        {"reception", "sales", false},                   // no digits at all
        {"", "+40700000101", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(did_matches(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(did_matches(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(Digits, KeepsDialableCharactersWithoutLeadingZeros) {
    EXPECT_EQ(digits("+40 (700) 000-101"), "40700000101");
    EXPECT_EQ(digits("00*12#"), "*12#");
    EXPECT_EQ(digits("000"), "");
    EXPECT_EQ(digits("ext. 0101"), "101");
}

TEST(CallerNumber, WithheldMarkersAreNoCaller) {
    for (const char* withheld : {"anonymous", "Anonymous", "RESTRICTED", "unknown"}) {
        EXPECT_EQ(caller_number(std::string(withheld)), std::nullopt) << withheld;
    }
    EXPECT_EQ(caller_number(std::nullopt), std::nullopt);
    EXPECT_EQ(caller_number(std::string("+40700000101")), "+40700000101");
    EXPECT_EQ(caller_number(std::string("Front desk")), "Front desk");
}

TEST(CalledForLog, MasksNumbersOnly) {
    EXPECT_EQ(called_for_log(std::nullopt), "?");
    EXPECT_EQ(called_for_log(std::string("  ")), "?");
    EXPECT_EQ(called_for_log(std::string(" +40700000101 ")), "+40 700 *** 101");
    EXPECT_EQ(called_for_log(std::string("reception")), "reception");
    EXPECT_EQ(called_for_log(std::string("100a")), "100a");
}

}  // namespace
}  // namespace vortell::telephony
