// The languages an agent speaks and the profile it keeps for each language besides its main one
// (voice, transcription, greeting, goodbye, fillers, instructions), with the status report the
// agent editor shows for each profile.
//
// The store removes "auto" profiles, profiles of the main language and repeated languages, and
// trims the texts when it saves an agent; the reader here only checks shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/i18n.h"
#include "core/json.h"
#include "models/stage.h"

namespace vortell::models {

// The declaration order is the call's core language index: ro-RO 0, en-US 1, it-IT 2, es-ES 3,
// auto 4 (an older value, treated as Romanian).
enum class AgentLanguage : std::uint8_t { ro_ro, en_us, it_it, es_es, auto_ };
VORTELL_JSON_ENUM(AgentLanguage, "ro-RO", "en-US", "it-IT", "es-ES", "auto")

// 0..4 as above; every function that takes a core language index reads 4 as Romanian.
std::uint8_t core_language_index(AgentLanguage lang);
// The two-letter code ("ro", "en", "it", "es"); none for "auto".
std::optional<std::string> agent_language_code(AgentLanguage lang);
// The language's name in the current UI language ("engleză", "English", "inglese", "inglés");
// "auto" is named as Romanian.
std::string language_name(AgentLanguage lang);

struct LanguageProfile {
    AgentLanguage language = AgentLanguage::en_us;
    StageConfig tts;
    StageConfig stt;
    std::string first_message;
    std::string goodbye_message;
    std::vector<std::string> filler_phrases;
    std::vector<std::string> tool_filler_phrases;
    std::string prompt;  // blank: calls in this language use the agent's main prompt

    bool operator==(const LanguageProfile&) const = default;
};
constexpr auto json_record(const LanguageProfile*) {
    using P = LanguageProfile;
    return json::record<P>(
        "LanguageProfile", json::req("language", &P::language), json::req("tts", &P::tts),
        json::req("stt", &P::stt), json::def("first_message", &P::first_message),
        json::def("goodbye_message", &P::goodbye_message),
        json::def("filler_phrases", &P::filler_phrases),
        json::def("tool_filler_phrases", &P::tool_filler_phrases), json::def("prompt", &P::prompt));
}

// Whether a profile's voice and transcription can serve its language; written only.
struct LanguageProfileStatus {
    AgentLanguage language = AgentLanguage::en_us;
    std::optional<std::string> voice_problem;  // absent: the voice speaks the language
    std::optional<std::string> stt_problem;    // absent: the transcription recognises it

    bool operator==(const LanguageProfileStatus&) const = default;
};
constexpr auto json_record(const LanguageProfileStatus*) {
    using S = LanguageProfileStatus;
    return json::record<S>("LanguageProfileStatus", json::req("language", &S::language),
                           json::opt("voice_problem", &S::voice_problem),
                           json::opt("stt_problem", &S::stt_problem));
}

// The sentences of a status whose stage is usable but does not serve the profile's language, in
// the current UI language: "Vocea aleasă nu vorbește engleză." and "Transcrierea aleasă nu
// recunoaște engleză.".
std::string voice_problem_text(AgentLanguage lang);
std::string stt_problem_text(AgentLanguage lang);

}  // namespace vortell::models
