/*
 * Checks the application error: its text, JSON and debug forms, the table between codes and names,
 * and the messages its factory functions build. A factory picks the wording from the current UI
 * language when it is called and stores the finished text, so the tests set the language first and
 * then create the error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/i18n.h"

namespace vortell {
namespace {

TEST(AppError, TextAndJsonForms) {
    const AppError e = AppError::make(ErrorCode::db, "x");
    EXPECT_EQ(e.text(), "[db] x");
    EXPECT_EQ(e.to_json().dump(), R"({"code":"db","message":"x"})");
    std::ostringstream debug;
    debug << e;
    EXPECT_EQ(debug.str(), R"(AppError { code: "db", message: "x" })");
}

TEST(AppError, EveryCodeHasItsName) {
    // Walks the codes by number, so it needs them to run without gaps from 0 and to end with this
    // enumerator; a new code has to stand before it to be covered.
    for (int i = 0; i <= static_cast<int>(ErrorCode::secrets); ++i) {
        const auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(code_from_name(code_name(code)), code);
    }
    EXPECT_EQ(code_name(ErrorCode::provider_unavailable), "provider_unavailable");
    // An unknown name gives an empty result and no fallback code.
    EXPECT_FALSE(code_from_name("nope"));
}

TEST(AppError, MessagesFollowTheLanguageWhenMade) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const AppError english = AppError::no_row();
    EXPECT_EQ(english.code, ErrorCode::not_found);
    EXPECT_EQ(english.message, "The record doesn't exist.");
    {
        // Takes over from the outer English scope until this block ends; the "coming soon" message
        // below is English again.
        i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        EXPECT_EQ(AppError::no_row().message, "Înregistrarea nu există.");
        EXPECT_EQ(AppError::not_found("Apelul").message, "Apelul nu există.");
        EXPECT_EQ(AppError::db("disk I/O").message, "Eroare la baza de date: disk I/O");
    }
    // The error made before the switch keeps its English text, since the message is stored and not
    // looked up on reading.
    EXPECT_EQ(english.message, "The record doesn't exist.");
    EXPECT_EQ(AppError::coming_soon("Hume AI").message, "Hume AI is coming soon.");
    EXPECT_EQ(AppError::io("denied").code, ErrorCode::io);
    // A JSON fault has no code of its own and is reported as internal.
    EXPECT_EQ(AppError::json("bad").code, ErrorCode::internal);
    EXPECT_EQ(AppError::csv("full").message, "Couldn't write the CSV file: full");
}

// The file and CSV errors read the same in every UI language as the other parts of the program
// quote them.
TEST(AppError, FileAndCsvMessagesInEveryLanguage) {
    struct Case {
        i18n::UiLanguage lang;
        const char* io;
        const char* csv;
    };
    const Case cases[] = {
        {i18n::UiLanguage::ro, "Eroare la accesarea fișierelor: x", "Nu am putut scrie fișierul CSV: x"},
        {i18n::UiLanguage::en, "File access error: x", "Couldn't write the CSV file: x"},
        {i18n::UiLanguage::it, "Errore di accesso ai file: x", "Impossibile scrivere il file CSV: x"},
        {i18n::UiLanguage::es, "Error de acceso a los archivos: x", "No se ha podido escribir el archivo CSV: x"},
    };
    for (const auto& c : cases) {
        i18n::ScopedLanguage lang(c.lang);
        const AppError io = AppError::io("x");
        const AppError csv = AppError::csv("x");
        EXPECT_EQ(io.code, ErrorCode::io);
        EXPECT_EQ(io.message, c.io);
        // CSV errors share the io code, so only the message tells them apart from file errors.
        EXPECT_EQ(csv.code, ErrorCode::io);
        EXPECT_EQ(csv.message, c.csv);
    }
}

}  // namespace
}  // namespace vortell
