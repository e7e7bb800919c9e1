// ElevenLabs speech: one text streamed back as raw PCM, the account's voices (paged) and models.
//
//   text -> POST /v1/text-to-speech/{voice}/stream?output_format=pcm_{rate} {text, model_id, ...}
//        -> PCM chunks at the rate asked for
//
// Immutable once built; any number of operations may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "providers/http.h"
#include "providers/keyed_tts.h"
#include "providers/llm.h"

namespace vortell::providers::elevenlabs {

inline constexpr std::string_view kDefaultBase = "https://api.elevenlabs.io";

struct ElevenLabsOptions {
    http::PcmStreamOptions stream;  // tests shorten the stall limit
};

class ElevenLabs final : public KeyedTts<ElevenLabsOptions> {
public:
    using KeyedTts::KeyedTts;

    std::string_view id() const override { return "elevenlabs"; }
    // Fails before any request ("invalid_input") without a voice.
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) override;
    // At most 10 pages of 100; a failed page fails the whole list.
    Task<std::vector<VoiceOption>> list_voices(std::optional<std::string> model) override;
    Task<std::vector<ModelOption>> list_models() override;

    // base + path with the "xi-api-key" header (sensitive).
    http::Request req(http::Method method, std::string_view path) const;
};

// The JSON body of a synthesis request: text, model_id, voice_settings.speed (only away from 1,
// limited to 0.7..1.2, two decimals), language_code (the language's base, not for the
// multilingual v1 and v2 models).
json::Value body(std::string_view text, const TtsOptions& options, float speed);

// The top-level model array: text-to-speech models, "Supports Romanian" where they do.
std::vector<ModelOption> parse_models(const json::Value& list);
// The "voices" of one page.
std::vector<VoiceOption> parse_voices(const json::Value& page);

}  // namespace vortell::providers::elevenlabs
