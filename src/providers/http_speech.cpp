/*
 * Builds the HTTP speech clients from a provider environment and hands them out by id as a common
 * `SttProvider` or `TtsProvider`. `stt` and `tts` choose a builder by id; the builder fetches the
 * key first and returns its error if that fails, then joins base address, key and shared HTTP
 * client into a new object. An empty optional means the id isn't served for that stage, while a
 * filled one holding an error means it is served but couldn't be built. Nothing is cached here, so
 * each call makes a fresh client.
 */
#include "providers/http_speech.h"

#include "providers/flux.h"
#include "providers/registry.h"

namespace vortell::providers::http_speech {

// Holds the same ids as the chains in `stt` and `tts` below, written out a second time, so a
// provider added in one place has to be added in the other. For example, "rime" gives true for tts
// and false for stt, just as `stt` returns an empty optional for it.
bool serves(models::PipelineStage stage, std::string_view id) {
    using models::PipelineStage;
    switch (stage) {
        case PipelineStage::stt: return id == "deepgram" || id == "gemini" || id == "sarvam";
        case PipelineStage::tts:
            return id == "deepgram" || id == "gemini" || id == "sarvam" || id == "elevenlabs" || id == "cartesia" ||
                   id == "azure_speech" || id == "rime";
        case PipelineStage::llm: return false;
    }
    return false;
}

Result<std::shared_ptr<const deepgram::Deepgram>> deepgram(const ProviderEnv& env) {
    auto key = VT_TRY(env.key("deepgram"));
    // The Flux models stream over a WebSocket instead of the batch endpoint.
    deepgram::DeepgramOptions options;
    // Captures nothing: the client comes in as an argument at call time, so address and key are
    // those of the client that runs the transcription, and the stored function keeps no reference
    // to `env`.
    options.flux = [](const deepgram::Deepgram& client, const AudioPcm16& audio, const SttOptions& stt) {
        flux::FluxOptions flux;
        flux.vocabulary = deepgram::vocab_params;
        return flux::transcribe(client.base(), client.key(), audio, stt, std::move(flux));
    };
    return std::make_shared<const deepgram::Deepgram>(env.base_url("deepgram", deepgram::kDefaultBase), std::move(key),
                                                      env.client, std::move(options));
}

Result<std::shared_ptr<const gemini_voice::GeminiVoice>> gemini_voice(const ProviderEnv& env) {
    auto key = VT_TRY(env.key("gemini"));
    return std::make_shared<const gemini_voice::GeminiVoice>(env.base_url("gemini", gemini_voice::kDefaultBase),
                                                             std::move(key), env.client, env.speed);
}

Result<std::shared_ptr<const sarvam::Sarvam>> sarvam(const ProviderEnv& env) {
    auto key = VT_TRY(env.key("sarvam"));
    return std::make_shared<const sarvam::Sarvam>(env.base_url("sarvam", sarvam::kDefaultBase), std::move(key),
                                                  env.client, env.speed);
}

Result<std::shared_ptr<elevenlabs::ElevenLabs>> elevenlabs(const ProviderEnv& env) {
    auto key = VT_TRY(env.key("elevenlabs"));
    return std::make_shared<elevenlabs::ElevenLabs>(env.base_url("elevenlabs", elevenlabs::kDefaultBase),
                                                    std::move(key), env.client, env.speed);
}

Result<std::shared_ptr<cartesia::Cartesia>> cartesia(const ProviderEnv& env) {
    auto key = VT_TRY(env.key("cartesia"));
    return std::make_shared<cartesia::Cartesia>(env.base_url("cartesia", cartesia::kDefaultBase), std::move(key),
                                                env.client, env.speed);
}

Result<std::shared_ptr<azure::AzureSpeech>> azure_speech(const ProviderEnv& env) {
    auto key = VT_TRY(env.key("azure_speech"));
    // A missing or unreadable region counts as empty (the default region).
    auto stored = env.secrets.get(azure::region_account());
    // Two layers are checked: the read itself may fail, and a read that worked may hold no value.
    // Only when both are there does the double dereference reach the string.
    const std::string raw = stored && *stored ? **stored : std::string();
    auto region = VT_TRY(azure::clean_region(raw));
    // Needs `region` before the next statement moves it away. Inside that one call the order in
    // which arguments are evaluated isn't fixed, so the address gets a statement of its own.
    std::string base = env.base_url("azure_speech", azure::default_base(region));
    return std::make_shared<azure::AzureSpeech>(std::move(base), std::move(region), std::move(key), env.client,
                                                env.speed);
}

rime::RimeAddresses rime_addresses(const ProviderEnv& env) {
    return rime::RimeAddresses{env.base_url("rime", rime::kCodaBase), env.base_url("rime", rime::kMistBase),
                               env.base_url("rime", rime::kUsersBase)};
}

Result<std::shared_ptr<rime::Rime>> rime(const ProviderEnv& env) {
    auto key = VT_TRY(env.key("rime"));
    return std::make_shared<rime::Rime>(rime_addresses(env), std::move(key), env.client, env.speed);
}

std::optional<Result<std::shared_ptr<SttProvider>>> stt(const ProviderEnv& env, std::string_view id) {
    using R = Result<std::shared_ptr<SttProvider>>;
    auto wrap = [](auto built, auto adapt) -> R {
        if (!built) return fail(std::move(built.error()));
        return adapt(std::move(*built));
    };
    if (id == "deepgram") return wrap(deepgram(env), deepgram::stt_provider);
    if (id == "gemini") return wrap(gemini_voice(env), gemini_voice::stt_provider);
    if (id == "sarvam") return wrap(sarvam(env), sarvam::stt_provider);
    return std::nullopt;
}

std::optional<Result<std::shared_ptr<TtsProvider>>> tts(const ProviderEnv& env, std::string_view id) {
    using R = Result<std::shared_ptr<TtsProvider>>;
    auto wrap = [](auto built, auto adapt) -> R {
        if (!built) return fail(std::move(built.error()));
        return adapt(std::move(*built));
    };
    // For clients whose pointer converts to `TtsProvider` without an adapter. The conversion
    // compiles only from a pointer to non-const, so these four builders can't return const clients
    // as those given to `wrap` do.
    auto plain = [](auto built) -> R {
        if (!built) return fail(std::move(built.error()));
        return std::shared_ptr<TtsProvider>(std::move(*built));
    };
    if (id == "deepgram") return wrap(deepgram(env), deepgram::tts_provider);
    if (id == "gemini") return wrap(gemini_voice(env), gemini_voice::tts_provider);
    if (id == "sarvam") return wrap(sarvam(env), sarvam::tts_provider);
    if (id == "elevenlabs") return plain(elevenlabs(env));
    if (id == "cartesia") return plain(cartesia(env));
    if (id == "azure_speech") return plain(azure_speech(env));
    if (id == "rime") return plain(rime(env));
    return std::nullopt;
}

}  // namespace vortell::providers::http_speech
