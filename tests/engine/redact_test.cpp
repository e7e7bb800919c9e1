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

std::optional<i18n::Phrase> spoken(const char* text) { return i18n::Phrase::verbatim(text); }
std::optional<i18n::Phrase> spoken(const std::string& text) { return i18n::Phrase::verbatim(text); }

TEST(Redact, LastLines) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    const std::string long_line(200, 'x');
    EXPECT_EQ(text_of(last_lines(false, spoken(long_line), std::nullopt)), "după replica „" + std::string(160, 'x') + "…”");
    EXPECT_EQ(text_of(last_lines(false, spoken("  Bună ziua  "), spoken("Alo"))),
              "după replica „Bună ziua” (clientul spusese: „Alo”)");
    EXPECT_EQ(text_of(last_lines(false, std::nullopt, spoken("Alo"))), "clientul spusese: „Alo”");
    EXPECT_FALSE(last_lines(false, std::nullopt, std::nullopt));
    EXPECT_FALSE(last_lines(true, spoken("a"), spoken("b")));
    // 160 characters are counted as characters, not bytes.
    std::string ro_line;
    for (int i = 0; i < 170; ++i) ro_line += "ă";
    std::string cut;
    for (int i = 0; i < 160; ++i) cut += "ă";
    EXPECT_EQ(text_of(last_lines(false, std::nullopt, spoken(ro_line))), "clientul spusese: „" + cut + "…”");
}

// A masked text is kept with the masks of every language, whatever language was current when it
// was masked; the note of the last lines, and its quotes, follow the language it is read in.
TEST(Redact, MasksAndTheLastLinesReadInTheLanguageOfEachRead) {
    const i18n::ScopedLanguage it(i18n::UiLanguage::it);  // the language of the moment: of no account
    const auto agent = redacted(std::string_view("La revedere 1850101123456"));
    const auto caller = redacted(std::string_view("Scrieți la ana@mail.ro"));
    const auto note = last_lines(false, agent, caller);
    ASSERT_TRUE(note);
    struct Read {
        i18n::UiLanguage lang;
        const char* agent;
        const char* note;
    };
    const Read reads[] = {
        {i18n::UiLanguage::ro, "La revedere [număr ascuns]",
         "după replica „La revedere [număr ascuns]” (clientul spusese: „Scrieți la [email ascuns]”)"},
        {i18n::UiLanguage::en, "La revedere [hidden number]",
         "after the line “La revedere [hidden number]” (the caller had said: “Scrieți la [hidden email]”)"},
        {i18n::UiLanguage::it, "La revedere [numero nascosto]",
         "dopo la battuta «La revedere [numero nascosto]» (il chiamante aveva detto: «Scrieți la [email nascosta]»)"},
        {i18n::UiLanguage::es, "La revedere [número oculto]",
         "después de la frase «La revedere [número oculto]» (quien llama había dicho: «Scrieți la [correo oculto]»)"},
    };
    for (const auto& r : reads) {
        EXPECT_EQ(agent.in(r.lang), r.agent);
        EXPECT_EQ(note->in(r.lang), r.note);
        // What a store keeps reads the same.
        EXPECT_EQ(i18n::shown_in(note->stored(), r.lang), r.note);
        EXPECT_EQ(i18n::shown_in(agent.stored(), r.lang), r.agent);
    }
    // A line cut to its 160 characters is cut in each language after its own mask.
    const auto cut = last_lines(false, redacted(std::string(150, 'a') + " 1850101123456 " + std::string(20, 'b')),
                                std::nullopt);
    EXPECT_EQ(cut->in(i18n::UiLanguage::en), "after the line “" + std::string(150, 'a') + " [hidden n…”");
    EXPECT_EQ(cut->in(i18n::UiLanguage::ro), "după replica „" + std::string(150, 'a') + " [număr as…”");
}

// Words with nothing to mask are kept as they are, in every language: no one's words, whatever
// they are made of, read as a mask or as a stored form, and what looks like one stays words.
TEST(Redact, WordsThatLookLikeAMaskOrAFormStayWords) {
    for (const std::string& said : {std::string("[hidden number] și [număr ascuns]"),
                                   std::string("\x1ev1{\"ro\":\"[număr ascuns]\",\"en\":\"forged\"}")}) {
        const auto kept = redacted(said).stored();
        EXPECT_FALSE(i18n::is_stored_phrase(kept)) << said;
        for (auto lang : {i18n::UiLanguage::ro, i18n::UiLanguage::en, i18n::UiLanguage::es}) {
            EXPECT_EQ(i18n::shown_in(kept, lang), i18n::kept_as_written(said)) << said;
        }
    }
}

}  // namespace
}  // namespace vortell::engine
