// Deepgram: transcription of one finished utterance (a WAV upload to "/v1/listen"), streamed
// speech (raw PCM from "/v1/speak"), the model catalogue ("/v1/models") as recognition models,
// voices and speech models, and what the program knows about which model hears which language.
//
//   utterance -> model check -> WAV -> POST /v1/listen?model=..&smart_format=true.. -> transcript
//   text -> POST /v1/speak?model=..&encoding=linear16&sample_rate=..&container=none -> PCM chunks
//
// The Flux models stream over a WebSocket; `transcribe` hands them to the Flux path the registry
// gives the client (none in a build without it: such a model is then refused before any request).
//
// One `Deepgram` value serves both stages; `stt_provider` and `tts_provider` put it behind the
// two interfaces. It is immutable once built and may be used from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "models/language_profile.h"
#include "providers/http.h"
#include "providers/llm.h"

namespace vortell::providers::deepgram {

inline constexpr std::string_view kDefaultBase = "https://api.deepgram.com";

class Deepgram;

// The streaming path of the Flux models: the client, the audio and the options as `transcribe`
// got them.
using FluxPath = std::function<Task<Transcript>(const Deepgram&, const AudioPcm16&, const SttOptions&)>;

struct DeepgramOptions {
    http::PcmStreamOptions stream;  // tests shorten the stall limit
    FluxPath flux;                  // none: Flux models are refused
};

class Deepgram {
public:
    Deepgram(std::string base, std::string key, http::Client client, DeepgramOptions options = {});

    // base + path with "Authorization: Token {key}" (sensitive).
    http::Request req(http::Method method, std::string_view path) const;

    Task<Transcript> transcribe(const AudioPcm16& audio, const SttOptions& options) const;
    Task<std::vector<ModelOption>> stt_list() const;  // recognition models of the catalogue
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) const;
    Task<std::vector<VoiceOption>> voice_list(std::optional<std::string> model) const;  // model unused
    Task<std::vector<ModelOption>> tts_list() const;  // the voices as speech models
    // The model catalogue as the service sends it (15 s).
    Task<json::Value> models_json() const;

    const std::string& base() const { return base_; }
    const std::string& key() const { return key_; }
    const http::Client& client() const { return client_; }

private:
    std::string base_;
    std::string key_;
    http::Client client_;
    DeepgramOptions options_;
};

// The client behind each stage's interface (id "deepgram").
std::shared_ptr<SttProvider> stt_provider(std::shared_ptr<const Deepgram> client);
std::shared_ptr<TtsProvider> tts_provider(std::shared_ptr<const Deepgram> client);

using Query = std::vector<std::pair<std::string, std::string>>;

// The query of a recognition request: model, smart_format, then detect_language (no language)
// or numerals (ro and en only) and language, then the vocabulary hints.
Query listen_query(const SttOptions& options);

enum class VocabKind { keyterm, keywords };
// keyterm for the nova-3 and flux models, keywords for every other (the empty name included).
VocabKind vocab_kind(std::string_view model);
// Vocabulary hints, without repeats (compared case- and accent-folded): at most 50 keyterms of at
// most 900 characters together, or at most 100 keywords "word:boost" of the positive-boost terms.
Query vocab_params(const SttOptions& options);

// (the transcript of channel 0, alternative 0, trimmed; the channel's detected language)
std::pair<std::string, std::optional<std::string>> transcript_of(const json::Value& answer);

// A sentence in every UI language when `model` cannot transcribe `language` (a lower-case two-letter
// code; none: automatic), else none.
std::optional<i18n::Phrase> model_problem(std::string_view model, std::optional<std::string_view> language);

// Whether the model is served by the streaming Flux path.
bool is_flux(std::string_view model);

// The raw catalogue's "stt" array as recognition models, its "tts" array as voices and as speech
// models ("Voice {language}").
std::vector<ModelOption> parse_stt_models(const json::Value& catalogue);
std::vector<VoiceOption> parse_voices(const json::Value& catalogue);
std::vector<ModelOption> parse_tts_models(const json::Value& catalogue);

}  // namespace vortell::providers::deepgram

namespace vortell::providers {

// The model check for an agent language (its two-letter code; none for automatic).
std::optional<i18n::Phrase> deepgram_model_problem(std::string_view model, models::AgentLanguage language);

}  // namespace vortell::providers
