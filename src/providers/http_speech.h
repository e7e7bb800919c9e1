// The cloud speech clients that speak plain HTTP (raw PCM or server-sent events): which provider
// ids and stages they serve, and how each client is built from the provider environment (base
// address or test override, key, shared HTTP client, speaking speed). The registry asks here
// before it gives up on an id; the key test builds its requests with the same clients.
//
//   deepgram      stt, tts   Deepgram (one client for both stages)
//   gemini        stt, tts   GeminiVoice (the language-model client of "gemini" lives elsewhere)
//   sarvam        stt, tts   Sarvam
//   elevenlabs    tts        ElevenLabs
//   cartesia      tts        Cartesia
//   azure_speech  tts        AzureSpeech (key and region from the vault)
//   rime          tts        Rime (one override replaces its three addresses)
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "models/stage.h"
#include "providers/azure.h"
#include "providers/cartesia.h"
#include "providers/deepgram.h"
#include "providers/elevenlabs.h"
#include "providers/gemini_voice.h"
#include "providers/llm.h"
#include "providers/rime.h"
#include "providers/sarvam.h"

namespace vortell::providers {
struct ProviderEnv;
}

namespace vortell::providers::http_speech {

bool serves(models::PipelineStage stage, std::string_view id);

// None when the id is not one of these clients' at that stage; else the client or the error of
// building it (a missing key, an invalid stored Azure region).
std::optional<Result<std::shared_ptr<SttProvider>>> stt(const ProviderEnv& env, std::string_view id);
std::optional<Result<std::shared_ptr<TtsProvider>>> tts(const ProviderEnv& env, std::string_view id);

Result<std::shared_ptr<const deepgram::Deepgram>> deepgram(const ProviderEnv& env);
Result<std::shared_ptr<const gemini_voice::GeminiVoice>> gemini_voice(const ProviderEnv& env);
Result<std::shared_ptr<const sarvam::Sarvam>> sarvam(const ProviderEnv& env);
Result<std::shared_ptr<elevenlabs::ElevenLabs>> elevenlabs(const ProviderEnv& env);
Result<std::shared_ptr<cartesia::Cartesia>> cartesia(const ProviderEnv& env);
Result<std::shared_ptr<azure::AzureSpeech>> azure_speech(const ProviderEnv& env);
Result<std::shared_ptr<rime::Rime>> rime(const ProviderEnv& env);
// Rime's addresses with the environment's override for "rime" in all three places.
rime::RimeAddresses rime_addresses(const ProviderEnv& env);

}  // namespace vortell::providers::http_speech
