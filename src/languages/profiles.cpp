/*
 * Proposes and judges the per-language settings of an agent. default_profile picks a recogniser
 * with stt_hears, a voice with suggest_voice and the texts from a constant table; legacy_profiles
 * runs it for the core languages that have a usable voice. A proposal may still contain a stage
 * that does not serve the language, and profile_status is what reports this. Nothing is stored
 * between calls: results depend on the arguments and the tables.
 */
#include "languages/profiles.h"

#include <algorithm>
#include <array>

#include "providers/deepgram.h"
#include "providers/sarvam.h"
#include "languages/call_lang.h"
#include "languages/voices.h"

namespace vortell::languages {
namespace {

using models::AgentLanguage;
using models::LanguageProfile;
using models::PipelineStage;
using models::StageConfig;

// Compared exactly with call language codes, so entries must be in the form CallLang stores: "no"
// and not "nb".
constexpr std::array<std::string_view, 34> kDeepgram = {
    "en", "es", "fr", "de", "hi", "ru", "pt", "ja", "it", "nl", "ro", "bg", "ca", "cs", "da", "et", "fi",
    "el", "hu", "id", "ko", "lv", "lt", "ms", "no", "pl", "sk", "sv", "tr", "uk", "vi", "zh", "ta", "th"};

// The lists have three slots, but a language may fill fewer: English has two phrases and an empty
// third slot, and its count of 2 keeps the blank from becoming a phrase.
struct Defaults {
    std::string_view first_message;
    std::string_view goodbye_message;
    std::array<std::string_view, 3> fillers;
    std::array<std::string_view, 3> tool_fillers;
    std::size_t count;  // phrases per list
};

// By core index (ro, en, it, es). Every phrase ends with the one character "…".
constexpr std::array<Defaults, 4> kDefaults = {{
    {"Bună ziua! Cu ce vă pot ajuta?", "Vă mulțumim pentru apel. O zi bună!",
     {"Un moment…", "Imediat…", "Da, o clipă…"},
     {"Verific acum…", "Mă uit imediat…", "O secundă, verific…"}, 3},
    {"Hello! How can I help you?", "Thank you for calling. Have a nice day!",
     {"One moment…", "Just a second…", ""},
     {"Let me check…", "Checking now…", ""}, 2},
    {"Buongiorno! Come posso aiutarla?", "Grazie per la chiamata. Buona giornata!",
     {"Un momento…", "Subito…", "Sì, un attimo…"},
     {"Controllo subito…", "Verifico un attimo…", "Un secondo, controllo…"}, 3},
    {"¡Buenos días! ¿En qué puedo ayudarle?", "Gracias por su llamada. ¡Que tenga un buen día!",
     {"Un momento…", "Enseguida…", "Sí, un segundo…"},
     {"Lo compruebo ahora…", "Lo miro enseguida…", "Un segundo, lo compruebo…"}, 3},
}};

// This order is also the order of the profiles that legacy_profiles returns.
constexpr std::array<AgentLanguage, 4> kCore = {AgentLanguage::ro_ro, AgentLanguage::en_us, AgentLanguage::it_it,
                                                AgentLanguage::es_es};

// n must not exceed 3, or the end iterator would run past the array.
std::vector<std::string> phrases(const std::array<std::string_view, 3>& list, std::size_t n) {
    return std::vector<std::string>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

// Agrees with CallLang::of_agent, which also reads auto as Romanian.
AgentLanguage base_of(AgentLanguage language) {
    return language == AgentLanguage::auto_ ? AgentLanguage::ro_ro : language;
}

}  // namespace

bool stt_hears(const StageConfig& stt, std::string_view code) {
    if (stt.provider == "deepgram") {
        // Both must hold: the language is in the list, and the chosen model raises no problem with
        // it.
        return std::find(kDeepgram.begin(), kDeepgram.end(), code) != kDeepgram.end() &&
               !providers::deepgram::model_problem(stt.model, code).has_value();
    }
    if (stt.provider == "sarvam") return providers::sarvam::stt_language(std::string(code)).has_value();
    // Reached by every other provider name, known or not; whether the provider exists is left to
    // the availability check in profile_status. "or" has no row in the table, so it is refused
    // here.
    return code != "fil" && table_name(code).has_value();
}

LanguageProfile default_profile(const models::AgentInput& agent, AgentLanguage language, const VoiceShelf& shelf) {
    const auto lang = CallLang::of_agent(language);
    LanguageProfile p;
    p.language = language;
    if (stt_hears(agent.stt, lang.code())) {
        p.stt = agent.stt;
    } else if (agent.fallbacks.stt && stt_hears(*agent.fallbacks.stt, lang.code())) {
        p.stt = *agent.fallbacks.stt;
    } else {
        // Neither recogniser hears the language. The agent's own is copied so that the profile has
        // a stage at all, and profile_status can then name the problem.
        p.stt = agent.stt;
    }
    auto voice = suggest_voice(agent, language, shelf);
    // Without a suggestion the agent's voice is kept even if it speaks another language.
    p.tts = voice ? std::move(*voice) : agent.tts;
    // of_agent yields core languages only, so the 0 is never used; it avoids reading an empty
    // optional.
    const auto& d = kDefaults[lang.core().value_or(0)];
    p.first_message = std::string(d.first_message);
    p.goodbye_message = std::string(d.goodbye_message);
    p.filler_phrases = phrases(d.fillers, d.count);
    p.tool_filler_phrases = phrases(d.tool_fillers, d.count);
    return p;
}

std::vector<LanguageProfile> legacy_profiles(const models::AgentInput& agent, const VoiceShelf& shelf) {
    const AgentLanguage base = base_of(agent.language);
    std::vector<LanguageProfile> out;
    for (const auto language : kCore) {
        if (language == base) continue;
        // Asked before default_profile, which would hide a missing voice by copying the agent's
        // own. Only the voice decides: a language that the recogniser does not hear still gets a
        // profile. An "auto" agent with a voice for each language receives en-US, it-IT and es-ES.
        if (!suggest_voice(agent, language, shelf)) continue;
        out.push_back(default_profile(agent, language, shelf));
    }
    return out;
}

models::LanguageProfileStatus profile_status(const LanguageProfile& profile,
                                             const providers::defaults::Availability& availability,
                                             const VoiceShelf& shelf) {
    namespace defaults = providers::defaults;
    const auto lang = CallLang::of_agent(profile.language);
    models::LanguageProfileStatus status;
    status.language = profile.language;
    // The else-if leaves at most one sentence per stage, the provider problem first: while a
    // provider is unusable, its language is not examined. A stage that passes both tests leaves
    // its field as constructed.
    if (auto problem = availability.check(PipelineStage::tts, profile.tts, profile.language)) {
        status.voice_problem = defaults::problem_text(*problem, PipelineStage::tts, profile.tts.provider,
                                                      availability.local.get());
    } else if (!voice_speaks(profile.tts, lang.code(), shelf)) {
        status.voice_problem = models::voice_problem_text(profile.language);
    }
    // Runs whatever the voice check found, so one status can carry both problems.
    if (auto problem = availability.check(PipelineStage::stt, profile.stt, profile.language)) {
        status.stt_problem = defaults::problem_text(*problem, PipelineStage::stt, profile.stt.provider,
                                                    availability.local.get());
    } else if (!stt_hears(profile.stt, lang.code())) {
        status.stt_problem = models::stt_problem_text(profile.language);
    }
    return status;
}

}  // namespace vortell::languages
