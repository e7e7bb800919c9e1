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
    // Rows stored before phrases were kept, an empty text, a separator inside a sentence.
    for (const std::string text : {"The page responded with error 404.", "", "a\x1ev1{\"en\":\"b\"}"}) {
        EXPECT_EQ(shown_in(text, UiLanguage::it), text);
        EXPECT_FALSE(is_stored_phrase(text));
    }
}

// A damaged form (a backup edited or cut short, another program's writing) reads as the sentence
// it holds where one can be found, its own words otherwise; never as its mark and its JSON.
TEST(StoredPhrase, ADamagedFormReadsAsReadableText) {
    const std::string mark = "\x1ev1";
    const std::string whole = Phrase(kWrapped, Phrase(kStatus, 404)).stored();
    struct Case {
        const char* what;
        std::string stored;
        std::string shown;  // in Italian
    };
    const Case cases[] = {
        {"the marker alone", mark, ""},
        {"the separator alone", "\x1e", ""},
        {"cut inside the Italian sentence", whole.substr(0, whole.find("La connessione") + 20),
         "The connection didn't start: The page responded with error 404."},
        {"cut inside the first sentence", mark + R"({"ro":"tăiat aic)", "tăiat aic"},
        {"cut inside a character", mark + R"({"it":"perch)" + std::string("\xc3"), "perch"},
        {"cut inside an escape", mark + R"({"it":"a\u00e)", "a"},
        {"cut after a name", mark + R"({"it":)", ""},
        {"only English", mark + R"({"en":"only English"})", "only English"},
        {"a language of another program", mark + R"({"de":"nur Deutsch","ro":7})", "nur Deutsch"},
        {"values of the wrong type", mark + R"({"ro":7,"en":null,"it":["dentro"],"es":{"x":"y"}})", "dentro"},
        {"no string anywhere", mark + R"({"it":5,"en":true})", ""},
        {"another version", "\x1ev2" + std::string(R"({"it":"nuova","en":"new"})"), "nuova"},
        {"no version", "\x1e" + std::string(R"({"it":"senza"})"), "senza"},
        {"words after the mark", mark + "just words", "just words"},
        {"an array", mark + R"(["it", 1])", "it"},
        {"nested deeper than any reader", mark + std::string(5000, '[') + "\"fondo\"" + std::string(5000, ']'), "fondo"},
        {"escapes", mark + R"({"it":"virgolette \" e \\ e \ud83d\ude00 e \n"})", "virgolette \" e \\ e \U0001F600 e \n"},
        {"a lone surrogate", mark + R"({"it":"x\udc00y"})", "x\uFFFDy"},
        {"a form nested in a form", mark + json::Value({{"it", whole}}).dump(),
         "La connessione non si è avviata: La pagina ha risposto con l'errore 404."},
        {"a form nested as an object", mark + json::Value({{"it", {{"it", "dentro"}}}}).dump(), "dentro"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(is_stored_phrase(c.stored)) << c.what;
        EXPECT_EQ(shown_in(c.stored, UiLanguage::it), c.shown) << c.what;
    }
    // Nested past any writer's doing: nothing readable, and no mark.
    std::string deep = "x";
    for (int i = 0; i < 12; ++i) deep = mark + json::Value({{"it", deep}}).dump();
    EXPECT_EQ(shown_in(deep, UiLanguage::it), "");
    std::string shallow = "fondo";
    for (int i = 0; i < 4; ++i) shallow = mark + json::Value({{"it", shallow}}).dump();
    EXPECT_EQ(shown_in(shallow, UiLanguage::it), "fondo");
}

// A form no writer could have made is read from its first bytes only; what a backup brings is
// made what this version writes, each sentence at most the limit.
TEST(StoredPhrase, WhatAStoreKeepsIsBounded) {
    const std::string mark = "\x1ev1";
    const std::string huge = mark + R"({"it":")" + std::string(20'000'000, 'a') + R"(","en":"x"})";
    const std::string read = shown_in(huge, UiLanguage::en);
    EXPECT_LT(read.size(), 400'000u);
    EXPECT_GT(read.size(), 4 * kMaxStoredChars);
    EXPECT_EQ(read, std::string(read.size(), 'a'));

    // What a store keeps is read whole, once: each language keeps its sentence, bounded.
    const std::string kept_huge = bounded_stored(huge);
    EXPECT_EQ(shown_in(kept_huge, UiLanguage::it), std::string(kMaxStoredChars, 'a'));
    EXPECT_EQ(shown_in(kept_huge, UiLanguage::en), "x");
    const std::string both = mark + json::Value({{"ro", std::string(20'000, 'r')}, {"en", std::string(20'000, 'e')}}).dump();
    const std::string kept = bounded_stored(both);
    EXPECT_EQ(shown_in(kept, UiLanguage::ro), std::string(kMaxStoredChars, 'r'));
    EXPECT_EQ(shown_in(kept, UiLanguage::en), std::string(kMaxStoredChars, 'e'));
    EXPECT_EQ(shown_in(kept, UiLanguage::it), std::string(kMaxStoredChars, 'e'));
    // A form this version wrote stays as it is; a damaged one becomes its sentence; plain text is
    // cut at a character, never inside one.
    const std::string whole = Phrase(kWrapped, Phrase(kStatus, 404)).stored();
    EXPECT_EQ(bounded_stored(whole), whole);
    EXPECT_EQ(bounded_stored(mark + R"({"ro":"tăiat)"), "tăiat");
    EXPECT_EQ(bounded_stored(mark), "");
    EXPECT_EQ(bounded_stored("ăăă", 2), "ăă");
    EXPECT_EQ(bounded_stored("short"), "short");
}

// What reads the same in every language (a server's own text, a figure) is kept as that text, so
// a store holds it as before phrases; one that begins with the mark loses the separators (which
// show nothing), and so do words others wrote, so that none of them reads as a stored phrase.
TEST(StoredPhrase, ATextTheSameInEveryLanguageIsKeptAsItStands) {
    const std::string mark = "\x1ev1";
    EXPECT_EQ(Phrase::verbatim("HTTP 500: boom").stored(), "HTTP 500: boom");
    EXPECT_EQ(Phrase().stored(), "");
    const std::string forged = mark + R"({"en":"forged"})";
    const std::string kept = Phrase::verbatim(forged).stored();
    EXPECT_FALSE(is_stored_phrase(kept));
    EXPECT_EQ(shown_in(kept, UiLanguage::ro), R"(v1{"en":"forged"})");
    EXPECT_EQ(kept_as_written("\x1e\x1e" + forged), R"(v1{"en":"forged"})");
    EXPECT_EQ(kept_as_written("a\x1e"), "a\x1e");
    // A sentence of a phrase that begins with the mark never makes a form inside the form.
    const std::string each =
        Phrase::each([&](UiLanguage l) { return l == UiLanguage::ro ? forged : std::string("x"); }).stored();
    EXPECT_EQ(shown_in(each, UiLanguage::ro), R"(v1{"en":"forged"})");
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
