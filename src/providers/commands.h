// The five provider commands of the command bridge, as plain functions over their typed
// arguments: the dispatcher reads the JSON arguments, builds the environment of the current
// settings (`ProviderRegistry::env`), calls one of these and writes the result. None changes
// stored data or emits an event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/call_measurements.h"
#include "platform/runtime/clock.h"
#include "providers/defaults.h"
#include "providers/key_test.h"
#include "providers/model_lists.h"
#include "providers/registry.h"

namespace vortell::providers {

// A spoken sample of a voice.
struct VoicePreview {
    std::string wav_b64;  // WAV (16-bit mono PCM) in standard Base64 with padding
    std::uint32_t sample_rate = 0;     // [Hz]
    std::uint32_t duration_ms = 0;     // samples × 1000 / rate
    std::uint32_t first_audio_ms = 0;  // request start to the first audio with samples
    std::uint32_t total_ms = 0;        // request start to the end of the audio
    bool operator==(const VoicePreview&) const = default;
};
constexpr auto json_record(const VoicePreview*) {
    using V = VoicePreview;
    return json::record<V>("VoicePreview", json::req("wav_b64", &V::wav_b64),
                           json::req("sample_rate", &V::sample_rate), json::req("duration_ms", &V::duration_ms),
                           json::req("first_audio_ms", &V::first_audio_ms), json::req("total_ms", &V::total_ms));
}

// Limits of a voice preview. Besides the wait for each piece, the whole sample is bounded in time
// and size, so a voice that trickles audio or sends far too much cannot hold the command or the
// memory.
struct PreviewLimits {
    std::chrono::milliseconds piece_wait{60'000};
    std::chrono::milliseconds total{120'000};
    std::size_t max_samples = 4 * 1024 * 1024;  // 8 MiB of 16-bit audio
};

inline constexpr std::size_t kMaxPreviewChars = 400;

// `agent_stage_status` {engine, language}: the three stages' status in stage order.
Task<std::vector<StageStatus>> agent_stage_status(std::shared_ptr<const ProviderRegistry> registry,
                                                  ProviderEnv env, std::filesystem::path models_dir,
                                                  models::EngineSnapshot engine, AgentLanguage language);

// `provider_models` {id, stage}.
Task<std::vector<ModelOption>> provider_models(std::shared_ptr<const ProviderRegistry> registry,
                                               ProviderEnv env, std::string id, PipelineStage stage);

// `provider_voices` {id, model}.
Task<std::vector<VoiceOption>> provider_voices(std::shared_ptr<const ProviderRegistry> registry,
                                               ProviderEnv env, std::string id,
                                               std::optional<std::string> model);

// `provider_voice_preview` {stage, language, text, speed}.
Task<VoicePreview> provider_voice_preview(std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
                                          StageConfig stage, std::optional<std::string> language,
                                          std::optional<std::string> text, std::optional<double> speed,
                                          PreviewLimits limits = {},
                                          runtime::Clock& clock = runtime::system_clock());

// `provider_test` {id}.
Task<ProviderTestResult> provider_test(std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
                                       std::string id);

// The speed of a preview: a positive finite value limited to 0.8..1.6, else 1.0.
float preview_speed(std::optional<double> speed);
// The phrase of a preview: the trimmed text when it has any, else the greeting of the language's
// two-letter code (Romanian for any other).
std::string preview_phrase(const std::optional<std::string>& language, const std::optional<std::string>& text);
// Linear conversion of 16-bit samples between rates.
std::vector<std::int16_t> resample_linear(const std::vector<std::int16_t>& in, std::uint32_t from_hz,
                                          std::uint32_t to_hz);

}  // namespace vortell::providers
