/*
 * Checks how the UI language is picked from the system's locales, how texts and formats follow it,
 * and how numbers are written in it. The current language is one shared value, APP_LANG, which
 * ScopedLanguage changes for the length of a block. Functions that take no language read that
 * value, while others are given the language directly.
 */
#include "core/i18n.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/decimal_text.h"

namespace vortell::i18n {
namespace {

struct LocaleCase {
    std::vector<std::string> locales;
    UiLanguage expected;
    friend void PrintTo(const LocaleCase& c, std::ostream* os) {
        for (const auto& l : c.locales) *os << '"' << l << "\" ";
    }
};

class PickSystemLanguage : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(PickSystemLanguage, TakesTheFirstNonBlankLocale) {
    EXPECT_EQ(pick_system_language(GetParam().locales), GetParam().expected);
}

// The first locale that is not blank decides alone: {"", "it-IT"} gives Italian, but {"de-DE",
// "ro-RO"} gives English, because the search does not go on to a supported language. Blanks around
// the tag and its case are ignored, "mo" counts as Romanian, and the whole language part must
// match, so "e" and "fra" fall back to English.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickSystemLanguage,
    ::testing::Values(LocaleCase{{}, UiLanguage::en}, LocaleCase{{" ", "\t"}, UiLanguage::en},
                      LocaleCase{{"ro_RO"}, UiLanguage::ro}, LocaleCase{{"  RO "}, UiLanguage::ro},
                      LocaleCase{{"ro"}, UiLanguage::ro}, LocaleCase{{"mo-MD"}, UiLanguage::ro},
                      LocaleCase{{"Ro-ro"}, UiLanguage::ro}, LocaleCase{{"it-CH"}, UiLanguage::it},
                      LocaleCase{{"es_419"}, UiLanguage::es}, LocaleCase{{"en-GB"}, UiLanguage::en},
                      LocaleCase{{"pt-BR"}, UiLanguage::en}, LocaleCase{{"fra"}, UiLanguage::en},
                      LocaleCase{{"e"}, UiLanguage::en}, LocaleCase{{"-ro"}, UiLanguage::en},
                      LocaleCase{{"", "it-IT"}, UiLanguage::it},
                      LocaleCase{{"de-DE", "it-IT"}, UiLanguage::en},
                      LocaleCase{{"de-DE", "ro-RO"}, UiLanguage::en}));

// The forms stand in the order of the language index: Romanian, English, Italian, Spanish.
constexpr Text kGreeting{"Salut, {}!", "Hello, {}!", "Ciao, {}!", "¡Hola, {}!"};

TEST(Texts, ChosenByTheCurrentLanguage) {
    EXPECT_EQ(format_in(UiLanguage::it, kGreeting, "Ana"), "Ciao, Ana!");
    ScopedLanguage es(UiLanguage::es);
    // Braces inside an argument are inserted as they are and not treated as another placeholder.
    EXPECT_EQ(format(kGreeting, "{}"), "¡Hola, {}!");
    EXPECT_EQ(kGreeting.in(std::uint8_t{9}), "Salut, {}!");
}

TEST(Texts, AnIndexOutsideTheFourReadsAsRomanian) {
    // The stored value is shared by the whole test process, so it is kept and put back; otherwise
    // later tests would run with index 7.
    const auto saved = APP_LANG.load();
    APP_LANG.store(7);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(kGreeting.get(), "Salut, {}!");
    APP_LANG.store(saved);
}

// English writes a decimal point, the other three a decimal comma; rounding is to the nearest.
TEST(Decimal, EachLanguageWritesItsOwnDecimalSign) {
    struct Case {
        double value;
        int places;
        UiLanguage lang;
        const char* text;
    };
    // 1234567.25 and -2.25 are exact in binary and lie halfway between two results; both go to the
    // even digit, giving "1234567.2" and "-2,2". No thousands separator is written, and zero
    // places leave out the decimal sign.
    for (const auto& c : {Case{64.7, 1, UiLanguage::en, "64.7"}, Case{64.7, 1, UiLanguage::ro, "64,7"},
                          Case{10.0, 1, UiLanguage::it, "10,0"}, Case{10.0, 1, UiLanguage::es, "10,0"},
                          Case{3.5, 2, UiLanguage::en, "3.50"}, Case{0.00014, 4, UiLanguage::ro, "0,0001"},
                          Case{1234567.25, 1, UiLanguage::en, "1234567.2"}, Case{-2.25, 1, UiLanguage::es, "-2,2"},
                          Case{5.0, 0, UiLanguage::ro, "5"}, Case{0.05, 3, UiLanguage::it, "0,050"}}) {
        EXPECT_EQ(decimal(c.value, c.places, c.lang), c.text) << c.value << " " << static_cast<int>(c.lang);
    }
    ScopedLanguage en(UiLanguage::en);
    EXPECT_EQ(decimal(60.0, 1), "60.0");
    // Declared while the English scope is still alive; the newer one wins until it ends.
    ScopedLanguage ro(UiLanguage::ro);
    EXPECT_EQ(decimal(60.0, 1), "60,0");
    EXPECT_EQ(decimal(NAN, 1), "nan");
}

}  // namespace
}  // namespace vortell::i18n
