/*
 * Maps an agent language to a table index, a two-letter code, a name in the UI language and two
 * problem sentences. The sentences are templates whose {} takes the result of `language_name`,
 * which itself goes through the index. Nothing is stored, so each call follows its argument and
 * the UI language.
 */
#include "models/language_profile.h"

namespace vortell::models {
namespace {

// The rows follow the declaration order of `AgentLanguage`, because `language_name` picks them by
// that index; a row out of order would name the wrong language.
constexpr i18n::Text kLanguageNames[] = {
    {"română", "Romanian", "rumeno", "rumano"},
    {"engleză", "English", "inglese", "inglés"},
    {"italiană", "Italian", "italiano", "italiano"},
    {"spaniolă", "Spanish", "spagnolo", "español"},
};

constexpr i18n::Text kVoiceProblem{
    "Vocea aleasă nu vorbește {}.",
    "The chosen voice doesn't speak {}.",
    "La voce scelta non parla {}.",
    "La voz elegida no habla {}.",
};

constexpr i18n::Text kSttProblem{
    "Transcrierea aleasă nu recunoaște {}.",
    "The chosen transcription doesn't recognise {}.",
    "La trascrizione scelta non riconosce {}.",
    "La transcripción elegida no reconoce {}.",
};

}  // namespace

std::uint8_t core_language_index(AgentLanguage lang) { return static_cast<std::uint8_t>(lang); }

std::optional<std::string> agent_language_code(AgentLanguage lang) {
    switch (lang) {
        case AgentLanguage::ro_ro: return "ro";
        case AgentLanguage::en_us: return "en";
        case AgentLanguage::it_it: return "it";
        case AgentLanguage::es_es: return "es";
        case AgentLanguage::auto_: break;
    }
    return std::nullopt;
}

std::string language_name(AgentLanguage lang) {
    const auto i = core_language_index(lang);
    // `auto_` has index 4 and no row here, so it falls back to row 0; without the bound it would
    // read past the table.
    return kLanguageNames[i > 3 ? 0 : i].str();
}

std::string voice_problem_text(AgentLanguage lang) {
    return i18n::format(kVoiceProblem, language_name(lang));
}

std::string stt_problem_text(AgentLanguage lang) {
    return i18n::format(kSttProblem, language_name(lang));
}

}  // namespace vortell::models
