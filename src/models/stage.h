// The provider choice of each pipeline stage of a call (speech-to-text, language model,
// text-to-speech) and the optional second choice per stage used when the first fails.
//
// Plain values: the readers check JSON shapes only. Blank providers, fallbacks equal to their
// stage and voices on non-speech stages are the agent store's to clean when it saves an agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vortell::models {

// The declaration order is also the stage index of per-stage tables: stt 0, llm 1, tts 2.
enum class PipelineStage : std::uint8_t { stt, llm, tts };
VORTELL_JSON_ENUM(PipelineStage, "stt", "llm", "tts")

// "Stt", "Llm", "Tts": how log lines of the fallback chains and the engine name a stage.
std::string_view stage_log_name(PipelineStage stage);
// "STT", "LLM", "TTS": how user-facing messages name a stage.
std::string_view stage_label(PipelineStage stage);

enum class StageKind : std::uint8_t { cloud, local };
VORTELL_JSON_ENUM(StageKind, "cloud", "local")

struct StageConfig {
    StageKind kind = StageKind::cloud;
    std::string provider;  // id in the provider catalogue; may be empty here
    std::string model;     // model id at that provider; may be empty here
    // Only text-to-speech uses a voice. An empty voice is a voice ("" is written back as "");
    // absent is none (written as null).
    std::optional<std::string> voice;

    bool operator==(const StageConfig&) const = default;
};
// Array form: [kind, provider, model] or [kind, provider, model, voice].
constexpr auto json_record(const StageConfig*) {
    return json::record<StageConfig>(
        "StageConfig", json::req("kind", &StageConfig::kind),
        json::req("provider", &StageConfig::provider), json::req("model", &StageConfig::model),
        json::def("voice", &StageConfig::voice));
}

struct StageFallbacks {
    std::optional<StageConfig> stt;
    std::optional<StageConfig> llm;
    std::optional<StageConfig> tts;

    const std::optional<StageConfig>& of(PipelineStage stage) const;
    bool operator==(const StageFallbacks&) const = default;
};
// Every key may be absent or null (no fallback); the array form takes up to three values.
constexpr auto json_record(const StageFallbacks*) {
    return json::record<StageFallbacks>(
        "StageFallbacks", json::def("stt", &StageFallbacks::stt),
        json::def("llm", &StageFallbacks::llm), json::def("tts", &StageFallbacks::tts));
}

// The agent store keeps the fallbacks under the key "fallbacks" of the stored advanced-settings
// object. Reading them back is lenient on purpose: a missing key or a value that does not read
// as StageFallbacks (null, a string, a fallback without a model, ...) gives no fallbacks rather
// than an agent that cannot be loaded. `advanced` is the already parsed column value.
StageFallbacks stored_fallbacks(const json::Value& advanced);

}  // namespace vortell::models
