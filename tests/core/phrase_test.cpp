// A phrase kept in a store and read back in another UI language; an error that keeps what it
// says; a phrase as a JSON value.
#include "core/phrase.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json.h"

namespace vortell::i18n {
namespace {

constexpr Text kStatus{"Pagina a răspuns cu eroarea {}.", "The page responded with error {}.",
                       "La pagina ha risposto con l'errore {}.", "La página respondió con el error {}."};
constexpr Text kWrapped{"Conexiunea nu a pornit: {}", "The connection didn't start: {}",
                        "La connessione non si è avviata: {}", "La conexión no se ha iniciado: {}"};

TEST(StoredPhrase, EveryLanguageReadsBackItsOwnSentence) {
    const Phrase p(kWrapped, Phrase(kStatus, 404));
    const std::string kept = p.stored();
    ASSERT_TRUE(is_stored_phrase(kept));
    for (UiLanguage lang : {UiLanguage::ro, UiLanguage::en, UiLanguage::it, UiLanguage::es}) {
        EXPECT_EQ(shown_in(kept, lang), p.in(lang));
    }
    // The current language, whichever it is when the value is read.
    ScopedLanguage ro(UiLanguage::ro);
    EXPECT_EQ(shown(kept), "Conexiunea nu a pornit: Pagina a răspuns cu eroarea 404.");
}

TEST(StoredPhrase, OtherTextsAreShownAsTheyStand) {
    struct Case {
        std::string stored;
        std::string shown;  // in Italian
    };
    const std::string mark = "\x1ev1";
    const Case cases[] = {
        // Rows stored before phrases were kept, and an empty text.
        {"The page responded with error 404.", "The page responded with error 404."},
        {"", ""},
        // Damaged or foreign stored forms: the English sentence, any sentence, else the text.
        {mark + R"({"en":"only English"})", "only English"},
        {mark + R"({"de":"nur Deutsch","ro":7})", "nur Deutsch"},
        {mark + R"({"it":5})", mark + R"({"it":5})"},
        {mark + R"({"it":"tagliato)", mark + R"({"it":"tagliato)"},
        {mark + "[\"it\"]", mark + "[\"it\"]"},
        {mark + std::string(200, '[') + std::string(200, ']'), mark + std::string(200, '[') + std::string(200, ']')},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_in(c.stored, UiLanguage::it), c.shown) << c.stored;
}

// What reads the same in every language (a server's own text, a figure) is kept as that text, so
// a store holds it as before phrases; one that would itself read as a stored phrase is not.
TEST(StoredPhrase, ATextTheSameInEveryLanguageIsKeptAsItStands) {
    const std::string mark = "\x1ev1";
    EXPECT_EQ(Phrase::verbatim("HTTP 500: boom").stored(), "HTTP 500: boom");
    EXPECT_EQ(Phrase().stored(), "");
    const std::string forged = mark + R"({"en":"forged"})";
    const std::string kept = Phrase::verbatim(forged).stored();
    EXPECT_TRUE(is_stored_phrase(kept));
    EXPECT_EQ(shown_in(kept, UiLanguage::ro), forged);
}

// A phrase worked on language by language (its first sentence, a clipped form) keeps a sentence
// per language.
TEST(StoredPhrase, APhraseChangedLanguageByLanguageKeepsEachSentence) {
    const Phrase p(kWrapped, Phrase(kStatus, 404));
    const Phrase head = p.changed([](std::string s) { return s.substr(0, s.find(':')); });
    const std::string kept = head.stored();
    EXPECT_EQ(shown_in(kept, UiLanguage::ro), "Conexiunea nu a pornit");
    EXPECT_EQ(shown_in(kept, UiLanguage::es), "La conexión no se ha iniciado");
    EXPECT_EQ(head, p.changed([](std::string s) { return s.substr(0, s.find(':')); }));
    EXPECT_FALSE(head == p);
}

TEST(StoredPhrase, ValuesThatAreNotUtf8AreReplacedNotRefused) {
    const std::string kept = Phrase(kStatus, std::string("\xff\xfe")).stored();
    EXPECT_EQ(shown_in(kept, UiLanguage::en), "The page responded with error \xef\xbf\xbd\xef\xbf\xbd.");
}

TEST(ErrorPhrase, AnErrorKeepsWhatItSaysBesideItsMessage) {
    ScopedLanguage en(UiLanguage::en);
    const AppError made = AppError::make(ErrorCode::provider, Phrase(kStatus, 503));
    EXPECT_EQ(made.message, "The page responded with error 503.");
    EXPECT_EQ(made.said().in(UiLanguage::es), "La página respondió con el error 503.");
    // The system's own constructors keep theirs; a bare message is said as it stands.
    EXPECT_EQ(AppError::db("disk I/O error").said().in(UiLanguage::ro), "Eroare la baza de date: disk I/O error");
    EXPECT_EQ(AppError::make(ErrorCode::network, "curl: (7)").said().in(UiLanguage::ro), "curl: (7)");
    // A message rewritten after the error was made says more than its phrase.
    AppError hinted = made;
    hinted.message += " Try later.";
    EXPECT_EQ(hinted.said().in(UiLanguage::ro), "The page responded with error 503. Try later.");
    // Equal errors are equal whether or not one of them kept a phrase.
    EXPECT_EQ(made, AppError::make(ErrorCode::provider, std::string("The page responded with error 503.")));
}

TEST(PhraseJson, WrittenInTheLanguageOfTheMomentReadAsItsText) {
    const Phrase p(kStatus, 404);
    {
        ScopedLanguage it(UiLanguage::it);
        EXPECT_EQ(json::to_text(std::optional<Phrase>(p)), R"("La pagina ha risposto con l'errore 404.")");
    }
    auto back = json::read<Phrase>(json::Value("as sent"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->in(UiLanguage::ro), "as sent");
    EXPECT_FALSE(json::read<Phrase>(json::Value(5)));
}

}  // namespace
}  // namespace vortell::i18n
