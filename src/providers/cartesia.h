// Cartesia speech: one text per POST to "/tts/sse", answered as server-sent events whose "chunk"
// events carry Base64 PCM; the account's voices (paged by cursor); three fixed models.
//
//   text -> POST /tts/sse {model_id, transcript, voice, output_format, ...} -> events -> PCM chunks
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
#include "providers/sse_audio.h"

namespace vortell::providers::cartesia {

inline constexpr std::string_view kDefaultBase = "https://api.cartesia.ai";
inline constexpr std::string_view kVersion = "2026-08-14";

struct CartesiaOptions {
    sse::SseAudioOptions stream;  // tests shorten the stall limit
};

class Cartesia final : public KeyedTts<CartesiaOptions> {
public:
    using KeyedTts::KeyedTts;

    std::string_view id() const override { return "cartesia"; }
    // Fails before any request ("invalid_input") without a voice.
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) override;
    // At most 10 pages of 100; a failed page fails the whole list.
    Task<std::vector<VoiceOption>> list_voices(std::optional<std::string> model) override;
    Task<std::vector<ModelOption>> list_models() override;

    // base + path with "Authorization: Bearer {key}" (sensitive) and "Cartesia-Version".
    http::Request req(http::Method method, std::string_view path) const;
};

json::Value body(std::string_view text, const TtsOptions& options, std::string_view voice, std::uint32_t rate,
                 float speed);
std::optional<VoiceOption> parse_voice(const json::Value& voice);
// An "error" event: with an HTTP error status, the class of that status; otherwise "provider".
AppError stream_error(const json::Value& event);
// One event of the synthesis stream.
sse::AudioEvent stream_event(const sse::SseEvent& event);
std::vector<ModelOption> static_models();

}  // namespace vortell::providers::cartesia
