// The local engines as the application holds them: one cache per engine (whisper.cpp models,
// Piper voices, the Kokoro and Supertonic models, the E5 embedding model), the slots they fill in
// the local-model runtime (is-loaded, unload, preparation of downloaded files), and the four
// speech providers they register.
//
//   auto engines = local_models::Engines::install(runtime);     // once, at start-up
//   local_models::register_providers(registry, runtime, engines); // local_whisper, local_piper, ...
//
// Providers: a factory checks what it can without loading a model (the model is installed, the
// shared phoneme data is there) and fails with the engine's own message otherwise; only
// `local_whisper` starts loading at once (`warm_up`), so the first utterance does not wait.
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "local_models/engines/e5.h"
#include "local_models/engines/kokoro.h"
#include "local_models/engines/piper.h"
#include "local_models/engines/supertonic.h"
#include "local_models/engines/whisper.h"
#include "local_models/runtime.h"
#include "providers/registry.h"

namespace vortell::local_models {

struct Engines {
    std::shared_ptr<whisper::WhisperEngine> whisper = std::make_shared<whisper::WhisperEngine>();
    std::shared_ptr<piper::PiperEngine> piper = std::make_shared<piper::PiperEngine>();
    std::shared_ptr<kokoro::KokoroEngine> kokoro = std::make_shared<kokoro::KokoroEngine>();
    std::shared_ptr<supertonic::SupertonicEngine> supertonic = std::make_shared<supertonic::SupertonicEngine>();
    std::shared_ptr<e5::E5Engine> e5 = std::make_shared<e5::E5Engine>();

    // Makes the caches and installs their slots in `runtime`.
    static std::shared_ptr<Engines> install(LocalRuntime& runtime);
    // Shutdown: the Whisper models (waiting at most `limit` for runs), then Supertonic and Kokoro.
    void release(std::chrono::milliseconds limit);
};

// Registers local_whisper (speech-to-text), local_piper, local_kokoro and local_supertonic.
void register_providers(providers::ProviderRegistry& registry, RuntimePtr runtime, std::shared_ptr<Engines> engines);

// The Whisper models the start-up warms up: the models of the speech-to-text stages of active
// agents whose provider is local_whisper, sorted byte by byte, without duplicates, at most two.
struct AgentStt {
    bool active = false;
    std::string provider;
    std::string model;
};
std::vector<std::string> startup_whisper_models(const std::vector<AgentStt>& agents);
// Resolves and warms up each model of the list; one that does not resolve is skipped.
void warm_up_whisper(const RuntimePtr& runtime, const std::shared_ptr<Engines>& engines,
                     const std::vector<std::string>& model_ids);

}  // namespace vortell::local_models
