// Translation of an agent's main instructions into another of its languages, made by the agent's
// own language-model stage and its fallback. Nothing is stored: the editor decides what to do
// with the text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "models/agent.h"
#include "providers/fallback.h"
#include "providers/llm.h"
#include "providers/registry.h"

namespace vortell::providers::translate {

// The request: a system message with the instruction text in the target language (naming both
// languages in it), the trimmed instructions as the user message; no tools, temperature 0, at
// most 8000 tokens, `thorough` set, no model (each link uses its own). "auto" reads as Romanian.
LlmRequest translation_request(models::AgentLanguage source, models::AgentLanguage target, std::string_view prompt);

// The text of the reply through the chain, trimmed; "provider" "The model returned no
// translation." when nothing is left. An error item of the stream is the result, unchanged.
Task<std::string> translate_with(std::shared_ptr<Chain<LlmProvider>> chain, LlmRequest request);

struct TranslateContext {
    std::shared_ptr<const ProviderRegistry> registry;
    ProviderEnv env;
    std::filesystem::path models_dir;
};

// The whole command: refuses empty instructions before any provider is contacted, checks that the
// agent's language-model stage (or its fallback) can be used, builds the chain without the extra
// local link, and translates.
Task<std::string> translate_prompt(TranslateContext ctx, models::AgentInput agent, models::AgentLanguage target);

}  // namespace vortell::providers::translate
