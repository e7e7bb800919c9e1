#include "engine/finish/redact.h"

#include <gtest/gtest.h>

#include "core/i18n.h"

namespace vortell::engine {
namespace {

TEST(Redact, MasksAddressesAndLongNumbers) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    struct C {
        const char* in;
        const char* out;
    };
    const C cases[] = {
        {"Scrieți-mi la ana.pop@mail.ro, vă rog", "Scrieți-mi la [email ascuns], vă rog"},
        {"(ion@x.ro)", "([email ascuns])"},
        {"a@b.c", "a@b.c"},        // 5 bytes: too short
        {"a@b.co", "[email ascuns]"},  // 6 bytes
        {"x@y", "x@y"},            // no dot
        {"CNP 1850101123456.", "CNP [număr ascuns]."},
        {"Telefon 0722 123 456", "Telefon 0722 123 456"},
        {"Card 4111-1111-1111-1111 expiră", "Card [număr ascuns] expiră"},
        {"4111 1111 1111 1111", "[număr ascuns]"},
        {"1234567--890123456", "1234567--890123456"},  // a double separator ends the run
        {"123456789012", "123456789012"},              // 12 digits stay
        {"IBAN RO49AAAA1B31007593840000", "IBAN RO49AAAA1B[număr ascuns]"},  // its 14-digit tail
        {"RO49 AAAA 1B31 0075", "RO49 AAAA 1B31 0075"},  // letters break the runs
        {"tel: 0040722123456 mail: a.b@c.de", "tel: [număr ascuns] mail: [email ascuns]"},
        {"", ""},
        {"  două  spații  ", "  două  spații  "},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, MasksFollowTheUiLanguage) {
    const char* expected[4][2] = {{"[email ascuns]", "[număr ascuns]"},
                                  {"[hidden email]", "[hidden number]"},
                                  {"[email nascosta]", "[numero nascosto]"},
                                  {"[correo oculto]", "[número oculto]"}};
    for (int l = 0; l < 4; ++l) {
        i18n::ScopedLanguage lang(static_cast<i18n::UiLanguage>(l));
        EXPECT_EQ(redact("a@b.co 1234567890123"), std::string(expected[l][0]) + " " + expected[l][1]);
    }
}

// The note in the current UI language, as a reason shows it now.
std::optional<std::string> text_of(const std::optional<i18n::Phrase>& note) {
    if (!note) return std::nullopt;
    return note->str();
}

TEST(Redact, LastLines) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    const std::string long_line(200, 'x');
    EXPECT_EQ(text_of(last_lines(false, long_line, std::nullopt)), "după replica „" + std::string(160, 'x') + "…”");
    EXPECT_EQ(text_of(last_lines(false, std::string("  Bună ziua  "), std::string("Alo"))),
              "după replica „Bună ziua” (clientul spusese: „Alo”)");
    EXPECT_EQ(text_of(last_lines(false, std::nullopt, std::string("Alo"))), "clientul spusese: „Alo”");
    EXPECT_FALSE(last_lines(false, std::nullopt, std::nullopt));
    EXPECT_FALSE(last_lines(true, std::string("a"), std::string("b")));
    {
        i18n::ScopedLanguage en(i18n::UiLanguage::en);
        EXPECT_EQ(text_of(last_lines(false, std::string("Hi"), std::string("Hello"))),
                  "after the line “Hi” (the caller had said: “Hello”)");
    }
    {
        i18n::ScopedLanguage it(i18n::UiLanguage::it);
        EXPECT_EQ(text_of(last_lines(false, std::string("Ciao"), std::nullopt)), "dopo la battuta «Ciao»");
    }
    {
        i18n::ScopedLanguage es(i18n::UiLanguage::es);
        EXPECT_EQ(text_of(last_lines(false, std::nullopt, std::string("Hola"))), "quien llama había dicho: «Hola»");
    }
    // 160 characters are counted as characters, not bytes.
    std::string ro_line;
    for (int i = 0; i < 170; ++i) ro_line += "ă";
    std::string cut;
    for (int i = 0; i < 160; ++i) cut += "ă";
    EXPECT_EQ(text_of(last_lines(false, std::nullopt, ro_line)), "clientul spusese: „" + cut + "…”");
}

}  // namespace
}  // namespace vortell::engine
