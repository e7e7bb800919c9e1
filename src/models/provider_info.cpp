/*
 * Turns the two no-Romanian flags of a catalogue entry into a stage list, empty when neither is
 * set.
 */
#include "models/provider_info.h"

namespace vortell::models {

std::vector<PipelineStage> without_romanian(const catalog::ProviderSpec& spec) {
    std::vector<PipelineStage> out;
    if (spec.stt_without_romanian) out.push_back(PipelineStage::stt);
    if (spec.tts_without_romanian) out.push_back(PipelineStage::tts);
    return out;
}

}  // namespace vortell::models
