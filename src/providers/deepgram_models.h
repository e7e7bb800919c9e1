// Which languages the Deepgram transcription models of the built-in list can recognise, as the
// readiness check and the fallback chains need it before any request is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/language_profile.h"

namespace vortell::providers {

// A sentence in the current UI language when the Deepgram transcription model `model` cannot
// serve `language`, none when it can or when that cannot be told (an automatic language, a model
// the built-in list does not describe). The flux-general-multi model has no Romanian; the
// English-only models (flux-general-en, nova-2-phonecall, nova-2-conversationalai) serve only
// English.
std::optional<std::string> deepgram_model_problem(std::string_view model,
                                                  models::AgentLanguage language);

}  // namespace vortell::providers
