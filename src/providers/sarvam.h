// Sarvam AI: transcription of Indian languages and English (one WAV in a multipart POST to
// "/speech-to-text") and speech ("/text-to-speech/stream", raw PCM); fixed model and voice lists.
//
//   utterance -> language code -> WAV -> multipart {file, model, mode, language_code, keyterms?}
//             -> transcript
//   text -> POST {text, language_code, model, speech_sample_rate, ...} -> PCM chunks
//
// One `Sarvam` value serves both stages; `stt_provider` and `tts_provider` put it behind the two
// interfaces. Immutable once built; any number of operations may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "providers/http.h"
#include "providers/llm.h"

namespace vortell::providers::sarvam {

inline constexpr std::string_view kDefaultBase = "https://api.sarvam.ai";

struct SarvamOptions {
    http::PcmStreamOptions stream;  // tests shorten the stall limit
};

class Sarvam {
public:
    Sarvam(std::string base, std::string key, http::Client client, float speed, SarvamOptions options = {});

    Task<Transcript> transcribe(const AudioPcm16& audio, const SttOptions& options) const;
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) const;
    // The fixed lists, no request.
    Task<std::vector<ModelOption>> stt_list() const;
    Task<std::vector<VoiceOption>> voice_list(std::optional<std::string> model) const;
    Task<std::vector<ModelOption>> tts_list() const;

private:
    std::string base_;
    std::string key_;
    http::Client client_;
    float speed_;
    SarvamOptions options_;
};

std::shared_ptr<SttProvider> stt_provider(std::shared_ptr<const Sarvam> client);
std::shared_ptr<TtsProvider> tts_provider(std::shared_ptr<const Sarvam> client);

// The code Sarvam transcribes a language tag with ("hi-IN", "od-IN" for "or", "unknown" for
// none); "provider" for a language it does not transcribe.
Result<std::string> stt_language(const std::optional<std::string>& language);
// One of the eleven speech languages, "en-IN" when none matches.
std::string tts_language(const std::optional<std::string>& language);
// Up to 50 distinct terms of at most 64 characters as a JSON array, for the saaras:v4 models only.
std::optional<std::string> keyterms(const SttOptions& options);
json::Value tts_body(std::string_view text, const TtsOptions& options, std::uint32_t rate, float speed);
std::vector<VoiceOption> voices(const std::optional<std::string>& model);
std::vector<ModelOption> stt_models();
std::vector<ModelOption> tts_models();

}  // namespace vortell::providers::sarvam
