#include "core/i18n.h"

#include <gtest/gtest.h>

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

constexpr Text kGreeting{"Salut, {}!", "Hello, {}!", "Ciao, {}!", "¡Hola, {}!"};

TEST(Texts, ChosenByTheCurrentLanguage) {
    EXPECT_EQ(format_in(UiLanguage::it, kGreeting, "Ana"), "Ciao, Ana!");
    ScopedLanguage es(UiLanguage::es);
    EXPECT_EQ(format(kGreeting, "{}"), "¡Hola, {}!");
    EXPECT_EQ(kGreeting.in(std::uint8_t{9}), "Salut, {}!");
}

TEST(Texts, AnIndexOutsideTheFourReadsAsRomanian) {
    const auto saved = APP_LANG.load();
    APP_LANG.store(7);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(kGreeting.get(), "Salut, {}!");
    APP_LANG.store(saved);
}

}  // namespace
}  // namespace vortell::i18n
