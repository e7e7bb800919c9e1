// What the agent store needs from the layers above the database: the language table (which
// voices speak which language, the default profile of a language) and the recognition-hint
// rules. They live with the call engine; start-up installs them once, before the database is
// opened (migration 0022 builds language profiles through them).
//
// Until they are installed: no language gets a legacy profile, recognition hints pass through
// unchanged, and blank agents use the fallback stage choices below.
#pragma once

#include <functional>
#include <vector>

#include "core/error.h"
#include "models/agent.h"

namespace vortell::db {

struct AgentServices {
    // The profiles an agent whose language was automatic receives, for ro-RO, en-US, it-IT,
    // es-ES in that order, skipping its primary language and every language no installed or
    // cloud voice of the definition speaks. Never fails.
    std::function<std::vector<models::LanguageProfile>(const models::AgentInput&)> legacy_profiles;
    // Checks and cleans the recognition vocabulary in place; refusals are invalid_input.
    std::function<Result<void>(models::SttTuning&)> normalize_stt_hints;
    // The stage choices used when nothing is configured, for stt, llm and tts.
    std::function<models::StageConfig(models::PipelineStage)> unconfigured_stage;
};

// Installs the services (any member left empty keeps its fallback). Thread-safe.
void install_agent_services(AgentServices services);

std::vector<models::LanguageProfile> legacy_profiles(const models::AgentInput& input);
Result<void> normalize_stt_hints(models::SttTuning& tuning);
models::StageConfig unconfigured_stage(models::PipelineStage stage);

}  // namespace vortell::db
