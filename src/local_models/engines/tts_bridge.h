// The offline speech-synthesis bridge: what the three local voice engines (Piper, Kokoro,
// Supertonic) share on top of sherpa-onnx's C interface.
//
//   text -> (Kokoro, Supertonic: `sentences`) -> `TtsEngine::generate` (float samples)
//        -> `to_i16` -> (Kokoro, Supertonic: `trim_silence`) -> one AudioPcm16 chunk on the stream
//
// The library is the one the speech detector already loads (engine/audio/sherpa.h: sherpa-onnx
// 1.13.4 exactly, found at run time); this file declares the structures of its offline TTS
// interface, whose sizes are pinned below so a wrong declaration fails to build. An engine is one
// library handle with its own lock: one text at a time per loaded model, different models in
// parallel. An engine keeps the library loaded while it lives.
//
// Streaming contract of every local `synthesize`: checks that can fail early run on the caller's
// task; then one task of the blocking pool produces the audio into a channel that never makes it
// wait, and the caller gets the stream at once. The task stops quietly when the stream is dropped
// (checked before each sentence and at each send); an error is the stream's last item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "core/i18n.h"
#include "providers/llm.h"

namespace vortell::engine::audio {
class SherpaLibrary;
}

namespace vortell::local_models::tts {

namespace sherpa {

struct VitsModelConfig {
    const char* model;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    const char* dict_dir;
};
static_assert(sizeof(VitsModelConfig) == 56);

struct MatchaModelConfig {
    const char* acoustic_model;
    const char* vocoder;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float length_scale;
    const char* dict_dir;
};
static_assert(sizeof(MatchaModelConfig) == 56);

struct KokoroModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
    const char* dict_dir;
    const char* lexicon;
    const char* lang;
};
static_assert(sizeof(KokoroModelConfig) == 64);

struct KittenModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
};
static_assert(sizeof(KittenModelConfig) == 40);

struct ZipvoiceModelConfig {
    const char* tokens;
    const char* encoder;
    const char* decoder;
    const char* vocoder;
    const char* data_dir;
    const char* lexicon;
    float feat_scale;
    float t_shift;
    float target_rms;
    float guidance_scale;
};
static_assert(sizeof(ZipvoiceModelConfig) == 64);

struct PocketModelConfig {
    const char* lm_flow;
    const char* lm_main;
    const char* encoder;
    const char* decoder;
    const char* text_conditioner;
    const char* vocab_json;
    const char* token_scores_json;
    std::int32_t voice_embedding_cache_capacity;
};
static_assert(sizeof(PocketModelConfig) == 64);

struct SupertonicModelConfig {
    const char* duration_predictor;
    const char* text_encoder;
    const char* vector_estimator;
    const char* vocoder;
    const char* tts_json;
    const char* unicode_indexer;
    const char* voice_style;
};
static_assert(sizeof(SupertonicModelConfig) == 56);

struct ModelConfig {
    VitsModelConfig vits;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    MatchaModelConfig matcha;
    KokoroModelConfig kokoro;
    KittenModelConfig kitten;
    ZipvoiceModelConfig zipvoice;
    PocketModelConfig pocket;
    SupertonicModelConfig supertonic;
};
static_assert(sizeof(ModelConfig) == 416);

struct Config {
    ModelConfig model;
    const char* rule_fsts;
    std::int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};
static_assert(sizeof(Config) == 448);

struct GeneratedAudio {
    const float* samples;
    std::int32_t n;
    std::int32_t sample_rate;
};
static_assert(sizeof(GeneratedAudio) == 16);

struct GenerationConfig {
    float silence_scale;
    float speed;
    std::int32_t sid;
    const float* reference_audio;
    std::int32_t reference_audio_len;
    std::int32_t reference_sample_rate;
    const char* reference_text;
    std::int32_t num_steps;
    const char* extra;
};
static_assert(sizeof(GenerationConfig) == 56);

struct OfflineTts;  // opaque

// Return 0 to stop generating, non-zero to go on.
using ProgressCallback = std::int32_t (*)(const float* samples, std::int32_t n, float progress, void* arg);

struct Api {
    OfflineTts* (*create)(const Config* config);
    void (*destroy)(OfflineTts* tts);
    std::int32_t (*sample_rate)(const OfflineTts* tts);
    std::int32_t (*num_speakers)(const OfflineTts* tts);
    const GeneratedAudio* (*generate)(const OfflineTts* tts, const char* text, const GenerationConfig* config,
                                      ProgressCallback callback, void* arg);
    void (*destroy_audio)(const GeneratedAudio* audio);
};

}  // namespace sherpa

// The TTS functions of the process's sherpa-onnx library, with the library they belong to, which
// stays loaded while this is held.
struct Library {
    std::shared_ptr<const engine::audio::SherpaLibrary> lib;
    sherpa::Api api{};
};
// The library as its load gives it now: the speech detector's (engine/audio/sherpa.h), so a failed
// load is tried again once the library or the onnxruntime beside it has changed, and a library
// that nothing holds is loaded afresh from its changed files. Error: provider (`kLibraryMissing`),
// the reason logged. Blocks while the library loads.
Result<Library> library();

// One loaded voice model: a library engine behind its own lock. Destroyed with its last holder.
class TtsEngine {
public:
    // Creates the engine (`num_threads`, "cpu", one sentence per callback, nothing else set but
    // the one model section the caller filled). Null result: `refused` (code provider).
    static Result<std::shared_ptr<TtsEngine>> create(sherpa::Config config, const AppError& refused);
    ~TtsEngine();
    TtsEngine(const TtsEngine&) = delete;
    TtsEngine& operator=(const TtsEngine&) = delete;

    std::uint32_t sample_rate() const { return sample_rate_; }  // at least 1
    std::int32_t num_speakers() const { return num_speakers_; }

    // Generates one text (under the engine's lock). `on_chunk` (may be empty) receives the
    // samples of each sentence as the library produces them and returns false to stop. The whole
    // audio as 16-bit samples, or none when the library produced nothing.
    std::optional<std::vector<std::int16_t>> generate(const std::string& text, std::int32_t sid, float speed,
                                                      const std::optional<std::string>& extra,
                                                      const std::function<bool(std::span<const float>)>& on_chunk,
                                                      std::int32_t steps = 5);

private:
    TtsEngine(Library lib, sherpa::OfflineTts* tts);
    const Library lib_;  // outlives `tts_`, which it destroys
    sherpa::OfflineTts* tts_;
    std::uint32_t sample_rate_ = 1;
    std::int32_t num_speakers_ = 0;
    std::mutex mu_;  // one generation at a time
};

using EnginePtr = std::shared_ptr<TtsEngine>;

// A path as the UTF-8 text the library reads (invalid bytes become U+FFFD).
std::string path_text(const std::filesystem::path& path);

// Floats clamped to [-1, 1], times 32767, truncated toward zero.
std::vector<std::int16_t> to_i16(std::span<const float> samples);
// The loud part (|s| > 300) with 20 ms before it and 150 ms after it, clipped to the buffer;
// empty when nothing is loud.
std::vector<std::int16_t> trim_silence(std::span<const std::int16_t> samples, std::uint32_t sample_rate_hz);
// The sentences to synthesise one by one (the engine's sentence splitter, then its cleaned rest;
// a text with no letter or digit is spoken as it stands, trimmed).
std::vector<std::string> sentences(std::string_view text);
// The speech-speed factor clamped to [0.8, 1.6]; 1.0 unless it is a positive finite number.
float bounded_speed(float factor);
// Threads of a Kokoro or Supertonic engine for `cores` reported cores (0: unknown).
std::int32_t thread_count(unsigned cores);
std::int32_t thread_count();

// Where a synthesis worker sends its audio (never waits).
class AudioSink {
public:
    explicit AudioSink(providers::StreamSender<providers::AudioItem> tx) : tx_(std::move(tx)) {}
    // False once nobody listens.
    bool send(providers::AudioPcm16 chunk) { return tx_.try_send(providers::AudioItem(std::move(chunk))); }
    void fail(AppError error) { (void)tx_.try_send(providers::AudioItem(std::unexpected(std::move(error)))); }
    bool gone() const { return tx_.receiver_gone(); }

private:
    providers::StreamSender<providers::AudioItem> tx_;
};

// Starts `work` as one task of the blocking pool feeding the returned stream; the stream ends
// when `work` returns. A `work` that throws ends the stream with an internal error.
providers::AudioStream start_stream(boost::asio::any_io_executor ex, boost::asio::thread_pool& pool,
                                    std::function<void(AudioSink&)> work);

// The texts every engine shares.
namespace texts {
inline constexpr i18n::Text kLibraryMissing{
    "Vocile locale nu sunt disponibile: biblioteca sherpa-onnx lipsește sau nu poate fi încărcată.",
    "Local voices aren't available: the sherpa-onnx library is missing or can't be loaded.",
    "Le voci locali non sono disponibili: la libreria sherpa-onnx manca o non può essere caricata.",
    "Las voces locales no están disponibles: falta la biblioteca sherpa-onnx o no se puede cargar."};
}

}  // namespace vortell::local_models::tts
