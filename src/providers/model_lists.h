// The models and voices the owner can choose from for a provider and a stage: a list built into
// the application for each provider and stage (with descriptions in the four UI languages),
// merged with the list the provider's own service gives, plus the parsers of single providers'
// raw lists and the phrase that counts models.
//
// Every request behind these lists is bounded (`kListLimit`), whoever calls them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "providers/registry.h"

namespace vortell::providers {

// The longest wait for a provider's model or voice list.
inline constexpr std::chrono::seconds kListLimit{15};


// The built-in rows of a provider and stage, descriptions in the current UI language; empty for
// local engines, unknown ids and pairs without rows.
std::vector<ModelOption> static_models(std::string_view provider, PipelineStage stage);

// The built-in recommendations first (in table order, with their descriptions, taking the
// service's name and source where it lists them; rows it does not list are dropped, except for
// Deepgram transcription), then every further model of the service in its order, once. An empty
// service list gives the static list; "chatgpt" takes the service list unchanged.
std::vector<ModelOption> merge_models(std::string_view provider, PipelineStage stage,
                                      std::vector<ModelOption> api);

// "1 model disponibil", "{n} modele disponibile", "{n} de modele disponibile" (Romanian plural
// rules), in the current UI language.
std::string models_phrase(std::uint64_t count);

// The client's own list (registry client of the stage, then `list_models`, at most kListLimit).
Task<std::vector<ModelOption>> api_models(std::shared_ptr<const ProviderRegistry> registry,
                                          ProviderEnv env, std::string provider, PipelineStage stage);

// The list offered for a stage: unknown id "not_found"; a stage the provider does not offer gives
// an empty list; the client's list merged with the static one; on failure the static list when
// there is one (logged), else the failure.
Task<std::vector<ModelOption>> models_for(std::shared_ptr<const ProviderRegistry> registry,
                                          ProviderEnv env, std::string provider, PipelineStage stage);

// The voices of a text-to-speech provider for `model` (none: the provider's default model).
Task<std::vector<VoiceOption>> voices_for(std::shared_ptr<const ProviderRegistry> registry,
                                          ProviderEnv env, std::string provider,
                                          std::optional<std::string> model);

// ---- parsers of single providers' raw lists ------------------------------------------------------

// Entries of Anthropic's "data": id, name "display_name" (else the id), source api.
std::vector<ModelOption> parse_anthropic_models(const json::Value& body);
// OpenAI's voices: thirteen, or the nine older ones for the tts-1 models.
std::vector<VoiceOption> openai_voices(const std::optional<std::string>& model);
// Deepgram's built-in Aura voices (the static tts rows as voices).
std::vector<VoiceOption> deepgram_static_voices();

}  // namespace vortell::providers
