/*
 * Names the pipeline stages for logs and messages, picks the fallback of a stage, and reads stored
 * fallbacks leniently.
 */
#include "models/stage.h"

namespace vortell::models {

std::string_view stage_log_name(PipelineStage stage) {
    switch (stage) {
        case PipelineStage::stt: return "Stt";
        case PipelineStage::llm: return "Llm";
        case PipelineStage::tts: return "Tts";
    }
    return "Stt";
}

std::string_view stage_label(PipelineStage stage) {
    switch (stage) {
        case PipelineStage::stt: return "STT";
        case PipelineStage::llm: return "LLM";
        case PipelineStage::tts: return "TTS";
    }
    return "STT";
}

// The reference points into this object and is valid only as long as it lives.
const std::optional<StageConfig>& StageFallbacks::of(PipelineStage stage) const {
    switch (stage) {
        case PipelineStage::llm: return llm;
        case PipelineStage::tts: return tts;
        case PipelineStage::stt: break;
    }
    return stt;
}

StageFallbacks stored_fallbacks(const json::Value& advanced) {
    // The object test must precede the key lookup; each failing step ends in the same empty
    // result.
    if (!advanced.is_object()) return {};
    const auto it = advanced.find("fallbacks");
    if (it == advanced.end()) return {};
    auto read = json::read<StageFallbacks>(*it);
    return read ? std::move(*read) : StageFallbacks{};
}

}  // namespace vortell::models
