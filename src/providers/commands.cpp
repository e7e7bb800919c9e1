#include "providers/commands.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base64.h"
#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "providers/conversation.h"
#include "providers/http.h"
#include "platform/runtime/timeout.h"

namespace vortell::providers {
namespace {

using i18n::Text;
using Clock = runtime::Clock;

constexpr Text kTooLong{"Fraza de test e prea lungă (maximum 400 de caractere).",
                        "The test phrase is too long (maximum 400 characters).",
                        "La frase di prova è troppo lunga (massimo 400 caratteri).",
                        "La frase de prueba es demasiado larga (máximo 400 caracteres)."};
constexpr Text kPieceTimeout{"Vocea nu a terminat mostra în 60 de secunde.",
                             "The voice didn't finish the sample within 60 seconds.",
                             "La voce non ha completato l'anteprima entro 60 secondi.",
                             "La voz no ha terminado la muestra en 60 segundos."};
constexpr Text kTotalTimeout{"Mostra vocii a durat mai mult de 2 minute.",
                             "The voice sample took longer than 2 minutes.",
                             "L'anteprima della voce ha richiesto più di 2 minuti.",
                             "La muestra de voz ha tardado más de 2 minutos."};
constexpr Text kTooMuchAudio{"Mostra vocii e prea lungă.", "The voice sample is too long.",
                             "L'anteprima della voce è troppo lunga.", "La muestra de voz es demasiado larga."};
constexpr Text kNoSound{"Vocea nu a întors niciun sunet pentru fraza de test.",
                        "The voice returned no sound for the test phrase.",
                        "La voce non ha restituito alcun suono per la frase di prova.",
                        "La voz no ha devuelto ningún sonido para la frase de prueba."};

std::uint32_t ms_since(Clock& clock, Clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
}

}  // namespace

float preview_speed(std::optional<double> speed) {
    if (!speed || !std::isfinite(*speed) || *speed <= 0.0) return 1.0f;
    return static_cast<float>(std::clamp(*speed, 0.8, 1.6));
}

std::string preview_phrase(const std::optional<std::string>& language, const std::optional<std::string>& text) {
    if (text) {
        const std::string_view trimmed = util::trim(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    const std::string code = language ? http::iso639_1(*language) : std::string();
    if (code == "en") return "Hello! How can I help you?";
    if (code == "it") return "Buongiorno! Come posso aiutarti?";
    if (code == "es") return "¡Buenos días! ¿En qué puedo ayudarle?";
    return "Bună ziua! Cu ce vă pot ajuta?";
}

std::vector<std::int16_t> resample_linear(const std::vector<std::int16_t>& in, std::uint32_t from_hz,
                                          std::uint32_t to_hz) {
    if (from_hz == 0 || to_hz == 0 || from_hz == to_hz || in.empty()) return in;
    const std::size_t n = static_cast<std::size_t>(in.size() * static_cast<std::uint64_t>(to_hz) / from_hz);
    std::vector<std::int16_t> out(n);
    const double step = static_cast<double>(from_hz) / to_hz;
    for (std::size_t i = 0; i < n; ++i) {
        const double pos = i * step;
        const std::size_t k = static_cast<std::size_t>(pos);
        const double frac = pos - k;
        const double a = in[std::min(k, in.size() - 1)];
        const double b = in[std::min(k + 1, in.size() - 1)];
        out[i] = static_cast<std::int16_t>(std::lround(a + (b - a) * frac));
    }
    return out;
}

Task<std::vector<StageStatus>> agent_stage_status(std::shared_ptr<const ProviderRegistry> registry,
                                                  ProviderEnv env, std::filesystem::path models_dir,
                                                  models::EngineSnapshot engine, AgentLanguage language) {
    co_return co_await defaults::stage_status(std::move(registry), std::move(env), std::move(models_dir),
                                              std::move(engine), language);
}

Task<std::vector<ModelOption>> provider_models(std::shared_ptr<const ProviderRegistry> registry,
                                               ProviderEnv env, std::string id, PipelineStage stage) {
    co_return co_await models_for(std::move(registry), std::move(env), std::move(id), stage);
}

Task<std::vector<VoiceOption>> provider_voices(std::shared_ptr<const ProviderRegistry> registry,
                                               ProviderEnv env, std::string id,
                                               std::optional<std::string> model) {
    co_return co_await voices_for(std::move(registry), std::move(env), std::move(id), std::move(model));
}

Task<ProviderTestResult> provider_test(std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
                                       std::string id) {
    co_return co_await test_provider(std::move(registry), std::move(env), std::move(id));
}

Task<VoicePreview> provider_voice_preview(std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
                                          StageConfig stage, std::optional<std::string> language,
                                          std::optional<std::string> text, std::optional<double> speed,
                                          PreviewLimits limits, Clock& clock) {
    env.speed = preview_speed(speed);
    const std::string phrase = preview_phrase(language, text);
    if (utf8::scalar_count(phrase) > kMaxPreviewChars) co_return fail(ErrorCode::invalid_input, i18n::Phrase(kTooLong));

    auto client = registry->tts(env, stage);
    if (!client) co_return fail(client.error());
    TtsOptions options;
    options.model = stage.model;
    options.voice = stage.voice;
    options.language = language;
    options.sample_rate = 24000;

    const Clock::time_point start = clock.now();
    const Clock::time_point deadline = start + limits.total;
    auto call = (*client)->synthesize(phrase, options);
    auto accepted = co_await runtime::with_timeout(std::move(call), limits.total, clock);
    if (!accepted) co_return fail(ErrorCode::timeout, i18n::Phrase(kTotalTimeout));
    if (!*accepted) co_return fail(accepted->error());
    AudioStream stream = std::move(**accepted);

    std::vector<std::int16_t> samples;
    std::uint32_t rate = 0;
    std::uint32_t first_audio_ms = 0;
    for (;;) {
        const auto left = deadline - clock.now();
        const bool total_binds = left <= Clock::duration(limits.piece_wait);
        const auto wait = total_binds ? std::max(left, Clock::duration::zero()) : Clock::duration(limits.piece_wait);
        auto next = stream.next();
        auto got = co_await runtime::with_timeout(std::move(next), wait, clock);
        if (!got) co_return fail(ErrorCode::timeout, i18n::Phrase(total_binds ? kTotalTimeout : kPieceTimeout));
        if (!*got) break;  // the end of the audio
        AudioItem& item = **got;
        if (!item) co_return fail(item.error());
        AudioPcm16& piece = *item;
        if (piece.samples.empty()) continue;
        if (rate == 0) {
            rate = piece.sample_rate;
            first_audio_ms = ms_since(clock, start);
        }
        std::vector<std::int16_t> converted =
            piece.sample_rate == rate ? std::move(piece.samples) : resample_linear(piece.samples, piece.sample_rate, rate);
        if (samples.size() + converted.size() > limits.max_samples) {
            co_return fail(ErrorCode::provider, i18n::Phrase(kTooMuchAudio));
        }
        samples.insert(samples.end(), converted.begin(), converted.end());
    }
    if (samples.empty() || rate == 0) co_return fail(ErrorCode::provider, i18n::Phrase(kNoSound));
    VoicePreview out;
    out.sample_rate = rate;
    out.duration_ms = static_cast<std::uint32_t>(samples.size() * 1000ull / rate);
    out.first_audio_ms = first_audio_ms;
    out.total_ms = ms_since(clock, start);
    out.wav_b64 = base64::encode(http::wav_bytes(samples, rate));
    co_return out;
}

}  // namespace vortell::providers
