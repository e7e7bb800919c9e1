// Rime speech: one JSON POST per text, answered as raw PCM ("audio/L16"); the "coda" model and the
// "mistv3" line live at two addresses; the voice list is Rime's public catalogue file (no key).
//
//   text -> POST {coda|mist}/ {text, speaker, modelId, samplingRate, lang?, timeScaleFactor?}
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
#include "providers/llm.h"

namespace vortell::providers::rime {

inline constexpr std::string_view kCodaBase = "https://users.rime.ai/v2/rime-tts";
inline constexpr std::string_view kMistBase = "https://users.rime.ai/v1/rime-tts";
inline constexpr std::string_view kUsersBase = "https://users.rime.ai";
inline constexpr std::size_t kMaxChars = 1000;

struct RimeAddresses {
    std::string coda = std::string(kCodaBase);
    std::string mist = std::string(kMistBase);
    std::string users = std::string(kUsersBase);
};

struct RimeOptions {
    http::PcmStreamOptions stream;  // tests shorten the stall limit
};

class Rime final : public TtsProvider {
public:
    // `key` may be empty for a client that only lists voices.
    Rime(RimeAddresses addresses, std::string key, http::Client client, float speed, RimeOptions options = {});

    std::string_view id() const override { return "rime"; }
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) override;
    // The catalogue's voices of `model` ("coda" when none or empty), flagship voices first.
    Task<std::vector<VoiceOption>> list_voices(std::optional<std::string> model) override;
    Task<std::vector<ModelOption>> list_models() override;

    // The whole synthesis request; "invalid_input" for a text over 1000 characters or no voice.
    // The rate asked for is `rate_of(options)`.
    Result<http::Request> request(std::string_view text, const TtsOptions& options) const;

private:
    RimeAddresses addresses_;
    std::string key_;
    http::Client client_;
    float speed_;
    RimeOptions options_;
};

// The rate sent: 8000..24000 as asked, else 16000.
std::uint32_t rate_of(const TtsOptions& options);
json::Value body(std::string_view text, const TtsOptions& options, std::string_view model, std::string_view voice,
                 std::uint32_t rate, float speed);
// Rime's three-letter code of the request language for the model, none when it has none.
std::optional<std::string> lang_for(std::string_view model, const std::optional<std::string>& language);
std::vector<VoiceOption> parse_voices(const json::Value& catalogue, std::string_view model);
std::vector<ModelOption> static_models();

}  // namespace vortell::providers::rime
