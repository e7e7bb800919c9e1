// Language profiles: what a profile for a further language looks like by default, which
// profiles an agent whose language was automatic receives, whether a profile can work (the
// status the agent editor shows) and whether a speech-to-text stage can transcribe a language.
//
// None of these fail: without a better proposal they copy the agent's own stages, and a problem
// of a profile becomes a sentence in its status. Texts are in the UI language (the thread's
// override when set). Any thread; the shelf and the availability are snapshots taken by the
// caller.
#pragma once

#include <string_view>
#include <vector>

#include "languages/voice_shelf.h"
#include "models/agent.h"
#include "models/language_profile.h"
#include "providers/defaults.h"

namespace vortell::languages {

// Whether the speech-to-text stage can transcribe the call language `code`: Deepgram the 34
// languages of its models (and what the model itself allows), Sarvam its Indian languages and
// English, every other recogniser the languages of the table except "fil".
bool stt_hears(const models::StageConfig& stt, std::string_view code);

// The profile proposed when the owner adds `language` to the agent: the agent's recogniser if it
// hears the language, else its speech-to-text fallback if that does, else the agent's anyway;
// the suggested voice, else the agent's; the language's default texts; an empty prompt.
models::LanguageProfile default_profile(const models::AgentInput& agent, models::AgentLanguage language,
                                        const VoiceShelf& shelf);

// The profiles of an agent that has none: for ro-RO, en-US, it-IT, es-ES in that order, except
// the agent's own language ("auto" counting as ro-RO) and the languages no voice of the agent can
// be adapted to, the default profile.
std::vector<models::LanguageProfile> legacy_profiles(const models::AgentInput& agent, const VoiceShelf& shelf);

// The readiness of one profile: a provider problem of a stage (unknown, no key, not installed)
// in preference to the sentence that the stage does not serve the profile's language; the two
// stages are judged independently.
models::LanguageProfileStatus profile_status(const models::LanguageProfile& profile,
                                             const providers::defaults::Availability& availability,
                                             const VoiceShelf& shelf);

}  // namespace vortell::languages
