// The provider registry: turns a stage choice (kind, provider id, model, voice) into a ready client
// behind the provider interfaces (llm.h), and the environment every client is built from.
//
// One registry exists per application (created with the application state) and is shared by the
// call engine, the after-call worker, the provider commands and the health check. It knows the
// built-in cloud clients by id and accepts speech factories that the local engines register at
// start-up. Every request is first checked against the provider catalogue.
//
// Thread safety: any operation from any runtime thread. Each factory map sits behind its own
// reader-writer lock; a factory is copied out and called after the lock is released, so a slow
// factory never holds it.
//
// Base-address overrides exist for tests only: the test-mode table of core/test_bases.h (read at
// start-up, loopback addresses only) seeds them when the registry is made, and unit tests add
// theirs with `test_set_base_url`. Settings or imported files never reach them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "core/json.h"
#include "models/stage.h"
#include "providers/fallback.h"
#include "providers/http.h"
#include "providers/llm.h"
#include "providers/openai.h"
#include "secrets/vault.h"

namespace vortell::providers {

class ProviderRegistry;
struct ProviderEnv;

// ---- the ChatGPT account, as the registry and the stage logic see it ---------------------------

enum class ChatGptState : std::uint8_t { signed_out, pending, connected, not_enabled, reconnect_required };
VORTELL_JSON_ENUM(ChatGptState, "signed_out", "pending", "connected", "not_enabled",
                  "reconnect_required")

struct ChatGptSummary {
    ChatGptState state = ChatGptState::signed_out;
    std::optional<std::string> email;
};

// The shared connection to a ChatGPT account; the account subsystem implements it and installs
// it with `ProviderRegistry::set_chatgpt`. Without one, the account reads as signed out.
class ChatGptAccount {
public:
    virtual ~ChatGptAccount() = default;
    virtual ChatGptSummary status(const ProviderEnv& env) = 0;
    // The account's error when agents cannot use it (not connected, plan not allowed, session
    // rejected).
    virtual Result<void> require_connected(const ProviderEnv& env) = 0;
    // The models the account offers, already as options (slug, display name, effort).
    virtual Task<std::vector<ModelOption>> models(const ProviderEnv& env) = 0;
    // The language-model client of the account; fails when it is not connected.
    virtual Result<std::shared_ptr<LlmProvider>> llm(const ProviderEnv& env) = 0;
};

// ---- the local models, as the stage logic and the lists see them --------------------------------

// The readiness marker of one installed local model.
struct LocalMarker {
    std::string id;
    std::string name;
    std::string engine;  // "whisper", "piper", "kokoro", "supertonic", ...
    std::optional<std::string> language;  // a language tag, for voices
};

// What the local-models subsystem offers; installed with `ProviderRegistry::set_local_models`.
// Without one, nothing is installed, the local server is down and the catalogue is empty.
class LocalModels {
public:
    virtual ~LocalModels() = default;
    // The ready markers of the installed models of the folder.
    virtual std::vector<LocalMarker> ready_in(const std::filesystem::path& models_dir) = 0;
    // The model names of the local server at `endpoint` when it answers and is reachable; none
    // otherwise. The caller bounds the wait.
    virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> server_models(
        std::string endpoint, http::Client client) = 0;
    // The display name of a catalogue model in the UI language.
    virtual std::optional<std::string> ui_name(std::string_view model_id) = 0;
    // Whether the catalogue marks the model as recommended.
    virtual bool recommended(std::string_view model_id) = 0;
    // The server names of the language models the catalogue recommends, in catalogue order.
    virtual std::vector<std::string> recommended_llm_names() = 0;
    // The display name of an installed Piper voice.
    virtual std::string piper_display_name(const LocalMarker& marker) { return marker.name; }
    // The built-in voice tables of "local_kokoro" and "local_supertonic".
    virtual std::vector<VoiceOption> builtin_voices(std::string_view provider) = 0;
};

// ---- the environment ---------------------------------------------------------------------------

// Everything a client is built from. A snapshot: copying shares the handles and copies the rest.
struct ProviderEnv {
    secrets::Secrets secrets;
    std::string local_llm_endpoint;  // address of the local OpenAI-compatible server
    http::Client client;
    std::shared_ptr<ChatGptAccount> chatgpt;
    std::shared_ptr<LocalModels> local;
    std::map<std::string, std::string, std::less<>> base_urls;  // test-only overrides
    float speed = 1.0f;  // speaking speed handed to text-to-speech clients

    // The stored key of the provider ("provider:{id}"), exactly as stored. Missing or blank:
    // "missing_key" naming the provider's display name. A key holding control characters is
    // refused ("invalid_input"): it could not travel in a header.
    Result<std::string> key(std::string_view provider_id) const;
    // The override stored under `name`, else `fallback`.
    std::string base_url(std::string_view name, std::string_view fallback) const;
    // The endpoint of an OpenAI-compatible service: "openai", "groq", "deepseek" (key required)
    // or "local_openai" (no key; the address from the settings).
    Result<openai::Endpoint> openai_endpoint(std::string_view provider_id) const;
};

// ---- the registry -------------------------------------------------------------------------------

class ProviderRegistry {
public:
    template <class P>
    using Factory = std::function<Result<std::shared_ptr<P>>(const ProviderEnv&, const StageConfig&)>;

    // Makes the shared HTTP client on `ex`.
    explicit ProviderRegistry(boost::asio::any_io_executor ex);
    explicit ProviderRegistry(http::Client client);

    // An environment over the vault and the local server address of the current settings.
    ProviderEnv env(secrets::Secrets vault, std::string local_llm_endpoint) const;

    Result<std::shared_ptr<LlmProvider>> llm(const ProviderEnv& env, const StageConfig& choice) const;
    Result<std::shared_ptr<SttProvider>> stt(const ProviderEnv& env, const StageConfig& choice) const;
    Result<std::shared_ptr<TtsProvider>> tts(const ProviderEnv& env, const StageConfig& choice) const;

    // Whether a client of `stage` can be built for `id` (a registered factory or a built-in
    // client); looks at neither the catalogue nor the keys.
    bool has(PipelineStage stage, std::string_view id) const;

    // Puts a factory under `id`, replacing one that is there.
    void register_stt(std::string id, Factory<SttProvider> factory);
    void register_tts(std::string id, Factory<TtsProvider> factory);

    void set_chatgpt(std::shared_ptr<ChatGptAccount> account);
    std::shared_ptr<ChatGptAccount> chatgpt() const;
    void set_local_models(std::shared_ptr<LocalModels> local);

    // Tests only: the base address of a fake service under a provider id or endpoint name.
    void test_set_base_url(std::string name, std::string url);
    // Tests only: a language-model factory (the application registers none).
    void test_register_llm(std::string id, Factory<LlmProvider> factory);

    const http::Client& client() const { return client_; }

private:
    http::Client client_;

    mutable std::shared_mutex mu_;
    std::map<std::string, Factory<LlmProvider>, std::less<>> llm_factories_;  // GUARDED_BY(mu_)
    std::map<std::string, Factory<SttProvider>, std::less<>> stt_factories_;  // GUARDED_BY(mu_)
    std::map<std::string, Factory<TtsProvider>, std::less<>> tts_factories_;  // GUARDED_BY(mu_)
    std::map<std::string, std::string, std::less<>> base_urls_;               // GUARDED_BY(mu_)
    std::shared_ptr<ChatGptAccount> chatgpt_;                                 // GUARDED_BY(mu_)
    std::shared_ptr<LocalModels> local_;                                      // GUARDED_BY(mu_)
};

// The catalogue check of every request: unknown id "not_found", coming soon "coming_soon", a
// provider that does not serve the stage "invalid_input".
Result<void> check_catalog(std::string_view id, PipelineStage stage);

// "provider": "{name} isn't available for the {STT|LLM|TTS} stage in this version. ..."
AppError not_available(std::string_view id, PipelineStage stage);

// The fallback chain of one stage over the registry (the chain's builder is the registry's
// builder of that stage with a copy of `env`).
Result<std::shared_ptr<Chain<LlmProvider>>> make_llm_chain(
    StageConfig primary, const StageFallbacks& fallbacks, bool fallback_local,
    AgentLanguage language, std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
    runtime::Clock& clock = runtime::system_clock());
Result<std::shared_ptr<Chain<SttProvider>>> make_stt_chain(
    StageConfig primary, const StageFallbacks& fallbacks, bool fallback_local,
    AgentLanguage language, std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
    runtime::Clock& clock = runtime::system_clock());
Result<std::shared_ptr<Chain<TtsProvider>>> make_tts_chain(
    StageConfig primary, const StageFallbacks& fallbacks, bool fallback_local,
    AgentLanguage language, std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
    runtime::Clock& clock = runtime::system_clock());

}  // namespace vortell::providers
