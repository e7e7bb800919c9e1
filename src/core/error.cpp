/*
 * Builds the application's errors and turns them into text, JSON and log output. The factories
 * pair a code with a sentence from the constants below and end in `make`, which stores the
 * finished message and, for translatable sentences, the phrase it came from. `said` gives that
 * phrase back while the message still matches it, and `reword` replaces both together.
 */
#include "core/error.h"

#include <array>

#include <fmt/format.h>

#include "core/i18n.h"

namespace vortell {
namespace {

// Indexed by the numeric value of `ErrorCode`, so the order here must be the order of the
// enumerators. The same names are read back by `code_from_name`.
constexpr std::array<std::string_view, 21> kCodeNames = {
    "invalid_input", "not_found",   "missing_key",     "conflict",  "coming_soon",
    "corrupt_file",  "internal",    "db",              "io",        "timeout",
    "unauthorized",  "network",     "cancelled",       "no_credit", "rate_limited",
    "provider",      "provider_unavailable", "wrong_password", "version_too_new",
    "confirmation_required", "secrets",
};
// `secrets` has the value 20, so 21 names are needed. Only the size is checked: two names in
// swapped places would still compile.
static_assert(kCodeNames.size() == static_cast<size_t>(ErrorCode::secrets) + 1);

constexpr i18n::Text kNotFound{"{} nu există.", "{} doesn't exist.", "{} non esiste.",
                               "{} no existe."};
constexpr i18n::Text kComingSoon{"{} va fi disponibil în curând.", "{} is coming soon.",
                                 "{} sarà disponibile a breve.", "{} estará disponible pronto."};
constexpr i18n::Text kNoRow{"Înregistrarea nu există.", "The record doesn't exist.",
                            "Il record non esiste.", "El registro no existe."};
constexpr i18n::Text kDb{"Eroare la baza de date: {}", "Database error: {}",
                         "Errore del database: {}", "Error de la base de datos: {}"};
constexpr i18n::Text kIo{"Eroare la accesarea fișierelor: {}", "File access error: {}",
                         "Errore di accesso ai file: {}", "Error de acceso a los archivos: {}"};
constexpr i18n::Text kJson{"Date JSON invalide: {}", "Invalid JSON data: {}",
                           "Dati JSON non validi: {}", "Datos JSON no válidos: {}"};
constexpr i18n::Text kInternal{"Eroare internă: {}", "Internal error: {}", "Errore interno: {}",
                            "Error interno: {}"};
constexpr i18n::Text kCsv{"Nu am putut scrie fișierul CSV: {}", "Couldn't write the CSV file: {}",
                          "Impossibile scrivere il file CSV: {}",
                          "No se ha podido escribir el archivo CSV: {}"};

}  // namespace

std::string_view code_name(ErrorCode code) { return kCodeNames[static_cast<size_t>(code)]; }

// The reverse of `code_name`: the position of an exact match is the code. Any other text, a
// different letter case included, gives none.
std::optional<ErrorCode> code_from_name(std::string_view name) {
    for (size_t i = 0; i < kCodeNames.size(); ++i) {
        if (kCodeNames[i] == name) return static_cast<ErrorCode>(i);
    }
    return std::nullopt;
}

AppError AppError::make(ErrorCode code, std::string message) { return {code, std::move(message)}; }
AppError AppError::make(ErrorCode code, i18n::Phrase phrase) {
    // Rendered before the phrase is moved into shared storage on the next line; copies of the
    // error then share that one constant phrase.
    std::string message = phrase.str();
    return {code, std::move(message), std::make_shared<const i18n::Phrase>(std::move(phrase))};
}
// Takes finished text and stores no phrase, so `said` returns the message verbatim.
AppError AppError::invalid(std::string message) {
    return {ErrorCode::invalid_input, std::move(message)};
}
AppError AppError::not_found(std::string_view thing) {
    return make(ErrorCode::not_found, i18n::Phrase(kNotFound, thing));
}
AppError AppError::not_found(const i18n::Phrase& thing) {
    return make(ErrorCode::not_found, i18n::Phrase(kNotFound, thing));
}
AppError AppError::coming_soon(std::string_view name) {
    return make(ErrorCode::coming_soon, i18n::Phrase(kComingSoon, name));
}
AppError AppError::no_row() { return make(ErrorCode::not_found, i18n::Phrase(kNoRow)); }
AppError AppError::db(std::string_view detail) { return make(ErrorCode::db, i18n::Phrase(kDb, detail)); }
AppError AppError::io(std::string_view detail) { return make(ErrorCode::io, i18n::Phrase(kIo, detail)); }
// Has no code of its own: callers see `internal`, and only the sentence tells bad JSON from other
// internal errors. `csv` does the same with `io`.
AppError AppError::json(std::string_view detail) {
    return make(ErrorCode::internal, i18n::Phrase(kJson, detail));
}
AppError AppError::shell(std::string_view detail) { return internal(detail); }
AppError AppError::internal(std::string_view detail) {
    return make(ErrorCode::internal, i18n::Phrase(kInternal, detail));
}
AppError AppError::csv(std::string_view detail) { return make(ErrorCode::io, i18n::Phrase(kCsv, detail)); }

i18n::Phrase AppError::said() const {
    // A caller that rewrote the message (added a hint, joined two errors) made it say more than
    // the phrase: the message is then what the error says.
    if (phrase && phrase->str() == message) return *phrase;
    return i18n::Phrase::verbatim(message);
}

// Sets message and phrase from the same source, so `said` still finds them equal. Assigning
// `message` alone would make it drop the phrase.
AppError& AppError::reword(i18n::Phrase p) {
    message = p.str();
    phrase = std::make_shared<const i18n::Phrase>(std::move(p));
    return *this;
}

// Throwing again is the way to look inside an `exception_ptr`. It must not be null:
// `std::rethrow_exception` requires an exception.
std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    // Reached when what was thrown doesn't derive from `std::exception`, such as an `int`.
    return "excepție necunoscută";
}

// For example “[not_found] The record doesn't exist.”: the code name is the same in each language,
// the message is not.
std::string AppError::text() const { return fmt::format("[{}] {}", code_name(code), message); }

// Ordered, so “code” is written before “message”; the phrase is left out.
nlohmann::ordered_json AppError::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code_name(code);
    j["message"] = message;
    return j;
}

std::ostream& operator<<(std::ostream& os, const AppError& e) {
    return os << "AppError { code: \"" << code_name(e.code) << "\", message: \"" << e.message
              << "\" }";
}

}  // namespace vortell
