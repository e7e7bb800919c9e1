/*
 * Holds one process-wide set of replaceable callbacks behind a mutex; each public lookup copies
 * the set, then calls its member of the copy or falls back to a built-in answer.
 */
#include "db/agent_services.h"

#include <mutex>

namespace vortell::db {
namespace {

std::mutex g_mu;
AgentServices g_services;

AgentServices current() {
    // The set is copied under the lock and called after its release, so a service may call back
    // into these functions without deadlocking on the non-recursive mutex.
    std::lock_guard lk(g_mu);
    return g_services;
}

}  // namespace

void install_agent_services(AgentServices services) {
    std::lock_guard lk(g_mu);
    // Only members that hold a callable are replaced: a later install with one member set leaves
    // the other two as they were.
    if (services.legacy_profiles) g_services.legacy_profiles = std::move(services.legacy_profiles);
    if (services.normalize_stt_hints) {
        g_services.normalize_stt_hints = std::move(services.normalize_stt_hints);
    }
    if (services.unconfigured_stage) {
        g_services.unconfigured_stage = std::move(services.unconfigured_stage);
    }
}

std::vector<models::LanguageProfile> legacy_profiles(const models::AgentInput& input) {
    auto s = current();
    if (!s.legacy_profiles) return {};
    return s.legacy_profiles(input);
}

Result<void> normalize_stt_hints(models::SttTuning& tuning) {
    auto s = current();
    if (!s.normalize_stt_hints) return {};
    return s.normalize_stt_hints(tuning);
}

models::StageConfig unconfigured_stage(models::PipelineStage stage) {
    auto s = current();
    if (s.unconfigured_stage) return s.unconfigured_stage(stage);
    switch (stage) {
        case models::PipelineStage::stt:
            return {models::StageKind::local, "local_whisper", "whisper-large-v3-turbo", std::nullopt};
        case models::PipelineStage::llm:
            return {models::StageKind::cloud, "openai", "gpt-4.1-mini", std::nullopt};
        case models::PipelineStage::tts:
            return {models::StageKind::local, "local_piper", "piper-ro_RO-mihai-medium", std::nullopt};
    }
    return {};
}

}  // namespace vortell::db
