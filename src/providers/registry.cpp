/*
 * Resolves a stage choice into a client in a fixed order: catalogue check, then a registered
 * factory, then the built-in clients, then a "not available" error. A caller first takes a
 * ProviderEnv from the registry, which is a snapshot of the handles and overrides of that moment,
 * and passes it back to llm, stt or tts, which draw keys and base addresses from it. The
 * registry's maps and installed handles share one reader-writer mutex: lookups hold it shared and
 * setters hold it exclusively. The chain builders at the end bind a registry and an environment
 * into a callback, so that a fallback chain can build clients by the same path.
 */
#include "providers/registry.h"

#include <cctype>
#include <mutex>

#include "core/catalog.h"
#include "core/i18n.h"
#include "core/test_bases.h"
#include "core/util.h"
#include "platform/http/http.h"
#include "providers/anthropic.h"
#include "providers/gemini.h"
#include "providers/gladia.h"
#include "providers/soniox.h"
#include "providers/http_speech.h"

namespace vortell::providers {
namespace {

using i18n::Text;

constexpr Text kStageStt{"recunoaștere vocală (STT)", "speech recognition (STT)",
                         "riconoscimento vocale (STT)", "reconocimiento de voz (STT)"};
constexpr Text kStageTts{"sinteză vocală (TTS)", "speech synthesis (TTS)", "sintesi vocale (TTS)",
                         "síntesis de voz (TTS)"};
// The first placeholder takes the provider name and the second the stage label, in all four
// languages. A translation that needs the other word order would swap the two values.
constexpr Text kNotServed{"{} nu oferă {}.", "{} doesn't provide {}.", "{} non offre {}.",
                          "{} no ofrece {}."};
constexpr Text kNotAvailable{
    "{} nu este disponibil pentru pasul {} în această versiune. Alege alt furnizor pentru agent.",
    "{} isn't available for the {} stage in this version. Choose another provider for the agent.",
    "{} non è disponibile per il passaggio {} in questa versione. Scegli un altro fornitore per "
    "l'agente.",
    "{} no está disponible para el paso {} en esta versión. Elige otro proveedor para el agente."};
constexpr Text kKeyCharacters{
    "Cheia pentru {} conține caractere nepermise. Lipește-o din nou în Furnizori cloud.",
    "The key for {} contains invalid characters. Paste it again in Cloud providers.",
    "La chiave per {} contiene caratteri non validi. Incollala di nuovo in Fornitori cloud.",
    "La clave de {} contiene caracteres no válidos. Pégala de nuevo en Proveedores en la nube."};
constexpr Text kChatGptSignedOut{"Nu ești conectat la ChatGPT.", "You're not connected to ChatGPT.",
                                 "Non sei collegato a ChatGPT.", "No estás conectado a ChatGPT."};

// These four ids share one client type for the llm stage and differ only in the endpoint built for
// them. "chatgpt" is not among them because its client comes from the connected account, not from
// a stored key.
bool is_openai_compatible(std::string_view id) {
    return id == "openai" || id == "groq" || id == "deepseek" || id == "local_openai";
}

// The ids with a client built into this version, per stage. Providers whose clients come with
// later work answer `not_available` until they are added here.
bool builtin(PipelineStage stage, std::string_view id) {
    switch (stage) {
        case PipelineStage::llm:
            return is_openai_compatible(id) || id == "chatgpt" || id == "anthropic" || id == "gemini";
        case PipelineStage::stt:
            return id == "openai" || id == "groq" || id == "soniox" || id == "gladia" ||
                   http_speech::serves(stage, id);
        case PipelineStage::tts: return id == "openai" || http_speech::serves(stage, id);
    }
    // Reached only by a stage value outside the three cases, which counts as not built in.
    return false;
}

// The recognisers that stream over a WebSocket (Soniox, Gladia).
Result<std::shared_ptr<SttProvider>> websocket_stt(const ProviderEnv& env, std::string_view id) {
    auto key = env.key(id);
    if (!key) return fail(key.error());
    std::string base;
    if (auto it = env.base_urls.find(id); it != env.base_urls.end()) base = it->second;
    if (id == "soniox") {
        soniox::SonioxOptions options;
        options.test_base_url = std::move(base);
        return std::make_shared<soniox::Soniox>(std::move(*key), env.client, std::move(options));
    }
    gladia::GladiaOptions options;
    options.test_base_url = std::move(base);
    return std::make_shared<gladia::Gladia>(std::move(*key), env.client, std::move(options));
}

}  // namespace

// ---- environment ---------------------------------------------------------------------------------

Result<std::string> ProviderEnv::key(std::string_view provider_id) const {
    const std::string name = catalog::display_name_of(provider_id);
    auto key = secrets.require("provider:" + std::string(provider_id), name);
    if (!key) return key;
    // A key goes only into a header; one that could not travel there is refused here, with a
    // message that tells the owner what to do, instead of a transport error later.
    if (platform::http::has_control_chars(*key) || key->find('\t') != std::string::npos) {
        return fail(ErrorCode::invalid_input, i18n::Phrase(kKeyCharacters, name));
    }
    return key;
}

std::string ProviderEnv::base_url(std::string_view name, std::string_view fallback) const {
    // The maps use std::less<>, which lets a string_view be looked up without building a
    // std::string first.
    if (auto it = base_urls.find(name); it != base_urls.end()) return it->second;
    return std::string(fallback);
}

Result<openai::Endpoint> ProviderEnv::openai_endpoint(std::string_view provider_id) const {
    // Stays empty for "local_openai", so a local server needs no stored secret and no key lookup
    // can fail for it. An id added to the keyed services must also join the condition below, or
    // its endpoint is made without a key.
    std::optional<std::string> key;
    if (provider_id == "openai" || provider_id == "groq" || provider_id == "deepseek") {
        auto k = this->key(provider_id);
        if (!k) return fail(k.error());
        key = std::move(*k);
    }
    openai::EndpointOptions options;
    if (auto it = base_urls.find(provider_id); it != base_urls.end()) options.test_base_url = it->second;
    return openai::make_endpoint(provider_id, std::move(key), local_llm_endpoint, client, options);
}

// ---- catalogue checks ----------------------------------------------------------------------------

Result<void> check_catalog(std::string_view id, PipelineStage stage) {
    auto spec = catalog::require(id);
    if (!spec) return fail(spec.error());
    // The first dereference unwraps the Result and the second follows the pointer-like value to
    // the catalogue entry.
    const catalog::ProviderSpec& p = **spec;
    // Tested before the capabilities, so a provider that is both coming soon and lacking the stage
    // reports coming soon.
    if (p.coming_soon) return fail(AppError::coming_soon(catalog::display_name(p)));
    // Starts as false, so a stage value that matches no case is refused and not let through.
    bool serves = false;
    i18n::Phrase label;
    switch (stage) {
        case PipelineStage::stt: serves = p.capabilities.stt; label = i18n::Phrase(kStageStt); break;
        // The abbreviation is the same in every UI language, so it is passed verbatim and has no
        // translated Text.
        case PipelineStage::llm: serves = p.capabilities.llm; label = i18n::Phrase::verbatim("LLM"); break;
        case PipelineStage::tts: serves = p.capabilities.tts; label = i18n::Phrase(kStageTts); break;
    }
    if (!serves) {
        return fail(ErrorCode::invalid_input, i18n::Phrase(kNotServed, catalog::display_name(p), label));
    }
    return {};
}

// Differs from the "does not provide" error of check_catalog: here the catalogue does list the
// stage for the provider, but neither a factory nor a built-in client exists for it.
AppError not_available(std::string_view id, PipelineStage stage) {
    return AppError::make(ErrorCode::provider,
                          i18n::Phrase(kNotAvailable, catalog::display_name_of(id), models::stage_label(stage)));
}

// ---- registry ------------------------------------------------------------------------------------

// The test-mode overrides installed at start-up (none outside the test mode) become the base
// addresses of every client built here.
ProviderRegistry::ProviderRegistry(boost::asio::any_io_executor ex)
    : client_(http::client(std::move(ex))), base_urls_(test_bases::installed()) {}
ProviderRegistry::ProviderRegistry(http::Client client)
    : client_(std::move(client)), base_urls_(test_bases::installed()) {}

// The shared lock covers all the copies, so the account, local models and overrides belong to one
// moment. An environment made earlier does not see a later set_chatgpt or test_set_base_url. Speed
// starts at 1.0; a caller wanting another speaking rate changes the returned environment before
// calling tts.
ProviderEnv ProviderRegistry::env(secrets::Secrets vault, std::string local_llm_endpoint) const {
    std::shared_lock lock(mu_);
    return ProviderEnv{std::move(vault), std::move(local_llm_endpoint), client_, chatgpt_, local_,
                       base_urls_, 1.0f};
}

Result<std::shared_ptr<LlmProvider>> ProviderRegistry::llm(const ProviderEnv& env,
                                                           const StageConfig& choice) const {
    const std::string& id = choice.provider;
    // Runs even for registered factories, so a factory under an id the catalogue does not know, or
    // does not list for this stage, is never called.
    if (auto ok = check_catalog(id, PipelineStage::llm); !ok) return fail(ok.error());
    // Copied out inside the short scope below and called after the lock is gone, so a factory may
    // itself call back into the registry, even a setter, without deadlocking on mu_.
    Factory<LlmProvider> factory;
    {
        std::shared_lock lock(mu_);
        if (auto it = llm_factories_.find(id); it != llm_factories_.end()) factory = it->second;
    }
    // A registered factory wins over the built-in client of the same id, and its error is returned
    // as it is, with no second try through the built-in branch.
    if (factory) return factory(env, choice);
    if (is_openai_compatible(id)) {
        auto endpoint = env.openai_endpoint(id);
        if (!endpoint) return fail(endpoint.error());
        return std::make_shared<openai::OpenAiLlm>(std::move(*endpoint));
    }
    if (id == "anthropic") {
        auto key = env.key(id);
        if (!key) return fail(key.error());
        anthropic::AnthropicOptions options;
        if (auto it = env.base_urls.find(id); it != env.base_urls.end()) options.test_base_url = it->second;
        return std::make_shared<anthropic::AnthropicLlm>(std::move(*key), env.client, std::move(options));
    }
    if (id == "gemini") {
        auto key = env.key(id);
        if (!key) return fail(key.error());
        gemini::GeminiOptions options;
        if (auto it = env.base_urls.find(id); it != env.base_urls.end()) options.test_base_url = it->second;
        return std::make_shared<gemini::GeminiLlm>(std::move(*key), env.client, std::move(options));
    }
    if (id == "chatgpt") {
        // The account comes from the environment, not from chatgpt_, so signing in after the
        // environment was made needs a new one. has() still answers true for "chatgpt" at this
        // point, because it does not look at the account.
        if (!env.chatgpt) return fail(ErrorCode::unauthorized, i18n::Phrase(kChatGptSignedOut));
        return env.chatgpt->llm(env);
    }
    return fail(not_available(id, PipelineStage::llm));
}

// Follows the same order as llm: catalogue, factory, built-in. The factory is looked up in the
// speech recognition map only, so one id can have separate factories for recognition and
// synthesis.
Result<std::shared_ptr<SttProvider>> ProviderRegistry::stt(const ProviderEnv& env,
                                                           const StageConfig& choice) const {
    const std::string& id = choice.provider;
    if (auto ok = check_catalog(id, PipelineStage::stt); !ok) return fail(ok.error());
    Factory<SttProvider> factory;
    {
        std::shared_lock lock(mu_);
        if (auto it = stt_factories_.find(id); it != stt_factories_.end()) factory = it->second;
    }
    if (factory) return factory(env, choice);
    if (id == "openai" || id == "groq") {
        auto endpoint = env.openai_endpoint(id);
        if (!endpoint) return fail(endpoint.error());
        return std::make_shared<openai::OpenAiStt>(std::move(*endpoint));
    }
    if (id == "soniox" || id == "gladia") return websocket_stt(env, id);
    // A result that tests false falls through to not_available; otherwise its content is moved out
    // and returned.
    if (auto built = http_speech::stt(env, id)) return std::move(*built);
    return fail(not_available(id, PipelineStage::stt));
}

Result<std::shared_ptr<TtsProvider>> ProviderRegistry::tts(const ProviderEnv& env,
                                                           const StageConfig& choice) const {
    const std::string& id = choice.provider;
    if (auto ok = check_catalog(id, PipelineStage::tts); !ok) return fail(ok.error());
    Factory<TtsProvider> factory;
    {
        std::shared_lock lock(mu_);
        if (auto it = tts_factories_.find(id); it != tts_factories_.end()) factory = it->second;
    }
    if (factory) return factory(env, choice);
    if (id == "openai") {
        auto endpoint = env.openai_endpoint(id);
        if (!endpoint) return fail(endpoint.error());
        // This branch passes the environment's speed straight to the client, so the rate is fixed
        // when the client is built.
        return std::make_shared<openai::OpenAiTts>(std::move(*endpoint), env.speed);
    }
    if (auto built = http_speech::tts(env, id)) return std::move(*built);
    return fail(not_available(id, PipelineStage::tts));
}

// The registered map of the stage is asked first and the built-in list second, after the lock is
// released, since that list reads no registry state. True does not mean that building will
// succeed: a missing key or a catalogue refusal can still make it fail.
bool ProviderRegistry::has(PipelineStage stage, std::string_view id) const {
    {
        std::shared_lock lock(mu_);
        switch (stage) {
            case PipelineStage::llm:
                if (llm_factories_.contains(id)) return true;
                break;
            case PipelineStage::stt:
                if (stt_factories_.contains(id)) return true;
                break;
            case PipelineStage::tts:
                if (tts_factories_.contains(id)) return true;
                break;
        }
    }
    return builtin(stage, id);
}

void ProviderRegistry::register_stt(std::string id, Factory<SttProvider> factory) {
    std::unique_lock lock(mu_);
    // Assignment through the index replaces an earlier factory of the same id. Clients already
    // built are untouched; the next stt call uses the new one.
    stt_factories_[std::move(id)] = std::move(factory);
}

void ProviderRegistry::register_tts(std::string id, Factory<TtsProvider> factory) {
    std::unique_lock lock(mu_);
    tts_factories_[std::move(id)] = std::move(factory);
}

void ProviderRegistry::test_register_llm(std::string id, Factory<LlmProvider> factory) {
    std::unique_lock lock(mu_);
    llm_factories_[std::move(id)] = std::move(factory);
}

// A null pointer is accepted and makes "chatgpt" report signed out in environments taken from then
// on. Environments already handed out share ownership of the former account and keep it alive.
void ProviderRegistry::set_chatgpt(std::shared_ptr<ChatGptAccount> account) {
    std::unique_lock lock(mu_);
    chatgpt_ = std::move(account);
}

// Returns a shared copy, so the account stays valid for the caller even if another thread replaces
// it straight after.
std::shared_ptr<ChatGptAccount> ProviderRegistry::chatgpt() const {
    std::shared_lock lock(mu_);
    return chatgpt_;
}

void ProviderRegistry::set_local_models(std::shared_ptr<LocalModels> local) {
    std::unique_lock lock(mu_);
    local_ = std::move(local);
}

void ProviderRegistry::test_set_base_url(std::string name, std::string url) {
    std::unique_lock lock(mu_);
    base_urls_[std::move(name)] = std::move(url);
}

// ---- chains over the registry ----------------------------------------------------------------------

namespace {

// Holds what the three public chain functions have in common. P picks the provider interface, and
// build is the matching registry method wrapped as a callable; stage, P and build must name the
// same stage, or the chain checks one stage while building another.
template <class P, class Build>
Result<std::shared_ptr<Chain<P>>> make_chain(PipelineStage stage, StageConfig primary,
                                             const StageFallbacks& fallbacks, bool fallback_local,
                                             AgentLanguage language,
                                             std::shared_ptr<const ProviderRegistry> registry,
                                             ProviderEnv env, runtime::Clock& clock, Build build) {
    typename Chain<P>::Options o;
    o.stage = stage;
    o.primary = std::move(primary);
    o.fallbacks = fallbacks;
    o.fallback_local = fallback_local;
    o.language = language;
    // Only the address is kept, so the clock must outlive the chain that uses it.
    o.clock = &clock;
    // The callback owns a reference to the registry and its own environment, so both live as long
    // as the callback does, even if the caller drops theirs. Each call goes through the full
    // lookup again, so a factory registered later is used, while the account and overrides stay
    // those of the captured environment. The catalogue check likewise applies to every choice
    // built this way, fallbacks included.
    o.build = [registry = std::move(registry), env = std::move(env), build](const StageConfig& c) {
        return build(*registry, env, c);
    };
    return Chain<P>::create(std::move(o));
}

}  // namespace

Result<std::shared_ptr<Chain<LlmProvider>>> make_llm_chain(
    StageConfig primary, const StageFallbacks& fallbacks, bool fallback_local,
    AgentLanguage language, std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
    runtime::Clock& clock) {
    return make_chain<LlmProvider>(
        PipelineStage::llm, std::move(primary), fallbacks, fallback_local, language,
        std::move(registry), std::move(env), clock,
        [](const ProviderRegistry& r, const ProviderEnv& e, const StageConfig& c) { return r.llm(e, c); });
}

Result<std::shared_ptr<Chain<SttProvider>>> make_stt_chain(
    StageConfig primary, const StageFallbacks& fallbacks, bool fallback_local,
    AgentLanguage language, std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
    runtime::Clock& clock) {
    return make_chain<SttProvider>(
        PipelineStage::stt, std::move(primary), fallbacks, fallback_local, language,
        std::move(registry), std::move(env), clock,
        [](const ProviderRegistry& r, const ProviderEnv& e, const StageConfig& c) { return r.stt(e, c); });
}

Result<std::shared_ptr<Chain<TtsProvider>>> make_tts_chain(
    StageConfig primary, const StageFallbacks& fallbacks, bool fallback_local,
    AgentLanguage language, std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
    runtime::Clock& clock) {
    return make_chain<TtsProvider>(
        PipelineStage::tts, std::move(primary), fallbacks, fallback_local, language,
        std::move(registry), std::move(env), clock,
        [](const ProviderRegistry& r, const ProviderEnv& e, const StageConfig& c) { return r.tts(e, c); });
}

}  // namespace vortell::providers
