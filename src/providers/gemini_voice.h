// Gemini as a speech service, through its interactions interface ("/interactions"):
//
//   recognition: one finished turn -> WAV -> Base64 in one POST -> answer text -> cleaned transcript
//   synthesis:   text (+ a style in words) -> POST, answer as server-sent events with Base64 PCM
//                deltas -> PCM chunks as they arrive
//
// A transcription model (its id contains "transcribe") gets only the audio with language codes
// and a vocabulary; any other model is a language model that listens: it gets an instruction in
// the call's language, and its answer is cleaned of labels, quotes and remarks about silence.
//
// One `GeminiVoice` value serves both stages; `stt_provider` and `tts_provider` put it behind the
// two interfaces. Immutable once built; any number of operations may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "providers/http.h"
#include "providers/llm.h"
#include "providers/sse.h"
#include "providers/sse_audio.h"

namespace vortell::providers::gemini_voice {

inline constexpr std::string_view kDefaultBase = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kApiRevision = "2026-05-20";

struct GeminiVoiceOptions {
    sse::SseAudioOptions stream;  // tests shorten the stall limit
};

class GeminiVoice {
public:
    GeminiVoice(std::string base, std::string key, http::Client client, float speed, GeminiVoiceOptions options = {});

    Task<Transcript> transcribe(const AudioPcm16& audio, const SttOptions& options) const;
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) const;
    // The service's voices (those not prebuilt), then the 30 prebuilt ones. Only a refused key
    // fails; any other failure leaves the prebuilt voices. The model is not used.
    Task<std::vector<VoiceOption>> voice_list(std::optional<std::string> model) const;
    Task<std::vector<ModelOption>> stt_list() const;  // `stt_models`, no request
    Task<std::vector<ModelOption>> tts_list() const;  // `tts_models`, no request

private:
    http::Request post(bool stream) const;

    std::string base_;
    std::string key_;
    http::Client client_;
    float speed_;
    GeminiVoiceOptions options_;
};

std::shared_ptr<SttProvider> stt_provider(std::shared_ptr<const GeminiVoice> client);
std::shared_ptr<TtsProvider> tts_provider(std::shared_ptr<const GeminiVoice> client);

// ---- recognition ----

json::Value stt_body(const AudioPcm16& audio, const SttOptions& options);
// The hints normalised (blanks collapsed), without repeats (case- and accent-folded), at most 100.
std::vector<std::string> vocabulary(const SttOptions& options);
// (0 ro, 1 en, 2 it, 3 es: the prompt's language; the lower-cased language prefix)
std::pair<int, std::string> instruction_lang(const SttOptions& options);
std::string llm_instruction(const SttOptions& options);
// "ro" -> "ro-RO", "en" -> "en-US", a code with "-" as it is, others lower-cased.
std::string bcp47(std::string_view language);
std::string response_text(const json::Value& answer);
// The model's answer as a transcript: labels, enclosing quotes and "no speech" remarks removed.
std::string clean_transcript(std::string_view text);
// Request-limit and model-access failures explained for Gemini; `stage` is the stage's label.
AppError explain(AppError error, const i18n::Phrase& stage, std::string_view model);
std::vector<ModelOption> stt_models();

// ---- synthesis ----

// The body and the rate it asks for (8000, 16000, else 24000).
std::pair<json::Value, std::uint32_t> tts_body(std::string_view text, const TtsOptions& options, float speed);
// One event of a synthesis stream ("[DONE]" ends it after the chunk's events).
sse::AudioEvent tts_event(const sse::SseEvent& event);
std::vector<ModelOption> tts_models();
std::vector<VoiceOption> prebuilt_voices();

}  // namespace vortell::providers::gemini_voice
