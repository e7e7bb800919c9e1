// Voice choice per language: whether a text-to-speech stage speaks a language as configured,
// which voice of the same provider speaks it instead, which local voice to propose, and the
// gender of the voice in use. Every decision reads the installed voices from a `VoiceShelf`.
//
// Languages here are call-language codes ("ro", "de", "fil"); voice languages are tags whose
// primary subtag ("pt" of "pt-BR") is compared with the code. Genders are "female" and "male",
// compared exactly. Pure computation on the given values; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "languages/voice_shelf.h"
#include "models/agent.h"
#include "providers/types.h"

namespace vortell::languages {

// The first voice, in list order, whose language's primary subtag equals `code` and, with a
// gender, whose gender equals it; without such a voice (or without a gender) the first voice of
// the language; none when no voice speaks it.
std::optional<std::string> pick(std::span<const providers::VoiceOption> voices, std::string_view code,
                                const std::optional<std::string>& gender);

// The gender of the voice a text-to-speech stage uses: the eight default Azure voices by their
// column, else the provider's voice list; none for a blank voice or one not found.
std::optional<std::string> gender_of(const models::StageConfig& tts, const VoiceShelf& shelf);

// The stage unchanged when it speaks `code` as configured; the stage with another voice (for
// Azure also model "neural") when a voice of the same provider speaks it; none when the provider
// cannot speak it.
std::optional<models::StageConfig> voice_for(const models::StageConfig& tts, std::string_view code,
                                             const VoiceShelf& shelf);

// For the known text-to-speech providers: whether `voice_for` keeps the stage exactly as it is.
// True for any other provider.
bool voice_speaks(const models::StageConfig& tts, std::string_view code, const VoiceShelf& shelf);

// A local voice for `code`: Supertonic when installed and it speaks the language, then Kokoro,
// then the first installed Piper voice of the language; none otherwise.
std::optional<models::StageConfig> local_voice_for(std::string_view code, const std::optional<std::string>& gender,
                                                   const VoiceShelf& shelf);

// The voice to propose for `language`: the agent's voice adapted to it; else, for a local voice,
// a local voice of the same gender; else the text-to-speech fallback adapted to it; else none.
std::optional<models::StageConfig> suggest_voice(const models::AgentInput& agent, models::AgentLanguage language,
                                                 const VoiceShelf& shelf);

}  // namespace vortell::languages
