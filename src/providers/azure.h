// Azure AI Speech: replies spoken from SSML by the region's text-to-speech endpoint, streamed back
// as raw PCM; the region's Romanian voices; the voice families that stand in the model slot
// ("neural", "mai-voice-2-flash", "mai-voice-2"); the region rules and the built-in voice list.
//
//   text -> SSML <speak><voice name=..>[<prosody>]text</voice></speak>
//        -> POST /cognitiveservices/v1 (X-Microsoft-OutputFormat: raw-..-16bit-mono-pcm) -> PCM chunks
//
// Azure keys belong to one region, so the region is kept in the vault beside the key
// (`region_account`). Immutable once built; any number of operations may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "providers/http.h"
#include "providers/llm.h"

namespace vortell::providers::azure {

struct AzureOptions {
    http::PcmStreamOptions stream;  // tests shorten the stall limit
};

class AzureSpeech final : public TtsProvider {
public:
    AzureSpeech(std::string base, std::string region, std::string key, http::Client client, float speed,
                AzureOptions options = {});

    std::string_view id() const override { return "azure_speech"; }
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) override;
    // The region's Romanian voices of the family `model` (all families when none or blank).
    Task<std::vector<VoiceOption>> list_voices(std::optional<std::string> model) override;
    Task<std::vector<ModelOption>> list_models() override;

    // base + path with the subscription key (sensitive) and "User-Agent: Vortell".
    http::Request req(http::Method method, std::string_view path) const;
    // A clearer error for a key refused in this region and for the resource quota (429).
    AppError explain(AppError error) const;
    const std::string& region() const { return region_; }

private:
    std::string base_;
    std::string region_;
    std::string key_;
    http::Client client_;
    float speed_;
    AzureOptions options_;
};

// The regional text-to-speech address of a cleaned region.
std::string default_base(std::string_view region);
// The stored region trimmed and lower-cased, "westeurope" when empty; at most 40 ASCII letters and
// digits (it becomes part of a host name), else "invalid_input".
Result<std::string> clean_region(std::string_view stored);
// The vault account of the region: "provider:azure_speech:region".
std::string region_account();

std::string ssml(std::string_view text, std::string_view voice, const std::optional<std::string>& language,
                 float speed);
std::string xml_escape(std::string_view text);
// "neural", "mai-voice-2-flash" or "mai-voice-2", from the end of the voice id.
std::string family_of(std::string_view voice_id);
std::vector<VoiceOption> filter_family(std::vector<VoiceOption> voices, const std::optional<std::string>& family);
// The Romanian voices of an Azure voice list: those of locale ro-RO first, then those that speak
// it as a secondary locale.
std::vector<VoiceOption> romanian_voices(const json::Value& list);
std::vector<ModelOption> tts_models();
// The ten built-in Romanian voices (two neural, eight MAI), each with its gender.
std::vector<VoiceOption> static_voices();

}  // namespace vortell::providers::azure
