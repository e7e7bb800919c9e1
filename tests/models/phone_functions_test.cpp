// Phone-number rules against tables of the cases that matter. Every number here is fictitious
// (+40 700 000 xxx).
#include "models/phone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/i18n.h"

namespace vortell::phone {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Gives the country code, 40, used to complete national numbers.
constexpr const char* kRef = "+40700000123";

struct NormalizeCase {
    string in;
    string out;
};

TEST(PhoneNormalize, CleansFormattingOnly) {
    // The no-break space literal is split in two because a hex escape would otherwise swallow the
    // zeros after it.
    const NormalizeCase cases[] = {
        {" +40 (700) 000-12.3 ", "+40700000123"},
        {"0040 700 000 123", "+40700000123"},
        {"00", "+"},
        {"0", "0"},
        {"+40/700", "+40/700"},              // "/" is kept: no E.164 number
        {"   ", ""},
        {"\t+40 700\xC2\xA0" "000 123\xE2\x80\x83", "+40700000123"},  // no-break and em spaces
        {"*100#", "*100#"},
        {"40\t700", "40\t700"},              // a tab inside is not a blank
        {"sip:+40700000123@pbx", "sip:+40700000123@pbx"},
        {"0 0 40", "+40"},                   // blanks go first, then "00"
    };
    // Cleaning never fails: text that is no phone number, such as a SIP address, comes back as it
    // is, and callers have to check the result themselves.
    for (const auto& c : cases) EXPECT_EQ(normalize_phone(c.in), c.out) << '"' << c.in << '"';
}

TEST(PhoneE164, AcceptsOnlyPlusAndEightToFifteenDigits) {
    const std::pair<string, bool> cases[] = {
        {"+40700000123", true},
        {"+17000001", true},                  // 8 digits
        {"+170000012", true},
        {"+4070000", false},                  // 7 digits
        {"+407000001234567", true},           // 15 digits
        {"+4070000012345678", false},         // 16 digits
        {"+0700000123", false},               // first digit 0
        {"40700000123", false},               // no "+"
        {"+40 700 000 123", false},           // blanks are not removed here
        {"+40700000123 ", false},
        {"", false},
        {"+", false},
        {"+4070000012a", false},
    };
    // The check looks at the text exactly as given. A trailing blank is enough to fail, so numbers
    // typed by people need normalize_phone first.
    for (const auto& [in, ok] : cases) EXPECT_EQ(is_e164(in), ok) << '"' << in << '"';
}

TEST(PhoneCountryCode, FindsOneTwoOrThreeDigits) {
    // The length of the code comes from its digits, not from the length of the number: "+2070"
    // gives 20 and "+2170" gives 217. A number too short for E.164 can still have a code, as
    // "+4070" does, but "+407" has too little after it.
    const std::pair<string, optional<string>> cases[] = {
        {"+40700000123", "40"}, {"+17000", "1"},   {"+77000", "7"},   {"+37370", "373"},
        {"+4070", "40"},        {"+407", nullopt}, {"40700000123", nullopt},
        {"+40 70", nullopt},    {"+9870", "98"},   {"+9970", "997"},  {"+2170", "217"},
        {"+2070", "20"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(country_code(in), out) << '"' << in << '"';
}

struct E164Case {
    string number;
    string reference;
    optional<string> out;
};

TEST(PhoneToE164, CompletesNationalNumbersFromTheReference) {
    // A leading 0 is replaced by the reference's country code: 0700000123 becomes +40700000123. A
    // number that already starts with that code only gets the "+", and needs at least 8 digits
    // after the code. A number with "+" or "00" does not need the reference, so a useless one does
    // no harm.
    const E164Case cases[] = {
        {"0700 000 123", kRef, "+40700000123"},
        {"40700000123", kRef, "+40700000123"},     // country code without "+"
        {"700000123", kRef, nullopt},              // neither 0 nor 40 in front
        {"0700", kRef, nullopt},                   // +40700 is too short
        {"0700-ABC", kRef, nullopt},
        {"0700000123", "100", nullopt},            // reference without a country code
        {"+40700000123", "anything", "+40700000123"},
        {"0040 700 000 123", "", "+40700000123"},
        {"+4070000", kRef, nullopt},               // "+" but not E.164
        {"", kRef, nullopt},
        {"407000001", kRef, nullopt},              // starts with 40 but shorter than 40 + 8 digits
        {"4070000012", kRef, "+4070000012"},
        {"4070000012", "+17000000001", nullopt},   // other country code
        {"0700000123", " 0040 700 000 999 ", "+40700000123"},  // reference is normalised too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_e164(c.number, c.reference), c.out) << '"' << c.number << "\" / " << c.reference;
    }
}

TEST(PhoneDid, AcceptsDigitsHashAndStar) {
    // A lone "*" is a valid entry. Of the rest, up to 32 characters are allowed, and a leading "+"
    // comes on top of them.
    const std::pair<string, string> good[] = {
        {"  *  ", "*"},
        {"100", "100"},
        {"+40 700 000 123", "+40700000123"},
        {"*100#", "*100#"},
        {string(32, '7'), string(32, '7')},
        {"+" + string(32, '7'), "+" + string(32, '7')},
    };
    for (const auto& [in, out] : good) {
        auto r = normalize_did(in);
        ASSERT_TRUE(r) << '"' << in << '"';
        EXPECT_EQ(*r, out);
    }
}

TEST(PhoneDid, RejectsAnythingElseWithTheCalledNumberText) {
    // The "+" is accepted only once and only in front, with something after it. Blanks alone are
    // cleaned to an empty text, which is refused as well.
    const string bad[] = {"abc", "+", "", "   ", "++40", "10+0", "sip:100", string(40, 'x')};
    for (const auto& in : bad) {
        auto r = normalize_did(in);
        ASSERT_FALSE(r) << '"' << in << '"';
        EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    }
    {
        // The message is built in the language that is set during the call, so each language has
        // its own block and the first setting ends before the second begins.
        i18n::ScopedLanguage en(i18n::UiLanguage::en);
        EXPECT_EQ(normalize_did("abc").error().message,
                  "The called number can only contain digits (with an optional “+”), e.g. "
                  "+40213001122 or 100; “*” = any number.");
    }
    {
        i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        EXPECT_EQ(normalize_did("abc").error().message,
                  "Numărul apelat poate conține doar cifre (cu „+” opțional), ex. +40213001122 "
                  "sau 100; „*” = orice număr.");
    }
}

TEST(PhoneDid, ANumberOfValidCharactersPastTheBoundIsRefusedAsTooLong) {
    // The "+", spaces and dashes are not counted; 33 of what a number may hold is one too many.
    const string too_long[] = {string(33, '7'), "+" + string(33, '7'), "*" + string(32, '1'),
                               "+40 " + string(31, '1'), string(300, '1')};
    const std::pair<i18n::UiLanguage, string> said[] = {
        {i18n::UiLanguage::ro, "Numărul apelat poate avea cel mult 32 de cifre (în afară de „+”)."},
        {i18n::UiLanguage::en, "The called number can be at most 32 digits long (besides the “+”)."},
        {i18n::UiLanguage::it, "Il numero chiamato può avere al massimo 32 cifre (oltre al «+»)."},
        {i18n::UiLanguage::es, "El número llamado puede tener como máximo 32 cifras (además del «+»)."},
    };
    for (const auto& [lang, text] : said) {
        i18n::ScopedLanguage in(lang);
        // Each spelling must give the same full message, whether the excess comes from digits or
        // from a star.
        for (const auto& n : too_long) {
            auto r = normalize_did(n);
            ASSERT_FALSE(r) << n;
            EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
            EXPECT_EQ(r.error().message, text) << n;
        }
    }
    // A long text that is no number is refused for what it holds, not for its length.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_THAT(normalize_did(string(40, 'x')).error().message, ::testing::StartsWith("The called number can only contain digits"));
}

TEST(PhoneForwarded, TurnsHeaderValuesIntoNumbers) {
    // Words for a hidden caller give no number, in upper or lower case and also inside a SIP
    // address. From a SIP address only the part between "sip:" and "@" is used, and a national
    // number is completed from the reference. The last row is cut to 32 characters, the "+"
    // included, which leaves 31 digits.
    const std::pair<optional<string>, optional<string>> cases[] = {
        {nullopt, nullopt},
        {"   ", nullopt},
        {"Anonymous", nullopt},
        {"RESTRICTED", nullopt},
        {"unavailable", nullopt},
        {"sip:private@pbx", nullopt},
        {"sip:+40700000123@pbx.invalid", "+40700000123"},
        {"<sip:+40700000123@pbx.invalid;user=phone>", "+40700000123"},
        {"0700000123", "+40700000123"},
        {"12", nullopt},
        {"+4+0700", nullopt},
        {"999", "999"},                 // too short for E.164, kept as digits
        {"++40700000123", "++40700000123"},  // not E.164: kept as found
        {"+" + string(40, '4'), "+" + string(31, '4')},  // at most 32 characters kept
    };
    for (const auto& [in, out] : cases) {
        // The input can be absent, so it is tested before it is printed.
        EXPECT_EQ(clean_forwarded(in, kRef), out) << (in ? *in : "<none>");
    }
}

TEST(PhoneAlert, NeedsCountryCodeAndEightToFifteenDigits) {
    // This function takes no reference number, so a national number cannot be completed and is
    // refused. Formatting is cleaned first: "+40 (700) 000-123" passes, while "+40 700 0" fails
    // because only 6 digits are left.
    const std::pair<string, optional<string>> cases[] = {
        {" +40 700 000 123 ", "+40700000123"},
        {"0040 700 000 123", "+40700000123"},
        {"+40 (700) 000-123", "+40700000123"},
        {"0700 000 123", nullopt},           // national, no "+" or "00"
        {"+40 700 0", nullopt},              // 6 digits
        {"+4070000012", "+4070000012"},      // 10 digits
        {"+4070000", nullopt},               // 7 digits
        {"+4070000012345678", nullopt},      // 16 digits
        {"+40 700 000 12a", nullopt},        // letter
        {"", nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_alert_phone(in), out) << '"' << in << '"';
}

}  // namespace
}  // namespace vortell::phone
