// Speech recognition on this computer: whisper.cpp with a GGML Whisper model that the owner
// downloaded or imported ("model.bin" in the model's folder), offered to the agents as the
// speech-to-text provider "local_whisper".
//
// Run one utterance: PCM16 at any rate -> 16 kHz floats (`to_f32_16k`) -> blocking pool ->
// `WhisperEngine::get` (loaded once, cached) -> `LoadedWhisper::decode` (beam 5, then a greedy
// retry when the text looks like the wrong alphabet) -> `Transcript`.
//
// The cache (`WhisperEngine`, one per process in the local runtime) keeps at most two models:
// loading a third evicts the one used least recently. A loaded model is shared: a transcription
// holds its own reference, so an evicted or unloaded model stays valid until the run using it
// ends, and whisper.cpp's context is freed with the last holder. Each model keeps a small pool of
// whisper.cpp decoding states (at most 4 idle), so overlapping runs of one model decode in
// parallel on one shared context.
//
// Files are checked before whisper.cpp sees them (`check_model_file`): whisper.cpp and ggml abort
// the process on some malformed files rather than failing, so a file that is not a well-formed
// half-precision or quantised Whisper model is refused with an error instead.
//
// Threads: `get`, `find`, `unload`, `loaded_paths` from any thread; `decode` blocks its caller
// for the whole run (call it on the blocking pool). Lock order: load lock, then list lock, then
// one model's last-use lock; the state pool's lock and the last-use lock are never held together
// and never during a decode. Errors are `AppError`s in the UI language of the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "local_models/runtime.h"
#include "models/local_marker.h"
#include "providers/llm.h"

struct whisper_context;
struct whisper_state;

namespace vortell::local_models::whisper {

// Decoding choices of one pass (first pass: beam 5; retry: greedy, best of 1).
struct DecodeOptions {
    std::int32_t beam = 5;     // above 1: beam search
    std::int32_t best_of = 1;  // candidates of greedy decoding
    float temperature_inc = 0.2f;
    float entropy_thold = 2.4f;
    float logprob_thold = -1.0f;
    float no_speech_thold = 0.6f;
    std::int32_t max_tokens = 0;  // text tokens per segment; 0: Whisper's own limit

    static DecodeOptions first_pass() { return {}; }
    static DecodeOptions retry_pass() { return {1, 1, 0.2f, 2.4f, -1.0f, 0.6f}; }
};

struct Output {
    std::string text;                     // words joined by single spaces
    std::optional<std::string> language;  // whisper.cpp's short code ("ro")
    std::uint64_t tokens = 0;             // text tokens of the kept segments
    float mean_logprob = 0.0f;            // over those tokens; 0 when there are none
};

// A segment whose no-speech probability is above this is dropped (noise and silence that
// Whisper would otherwise put words into).
inline constexpr float kNoSpeechDrop = 0.85f;

class LoadedWhisper {
public:
    LoadedWhisper(std::filesystem::path path, whisper_context* ctx, whisper_state* first);
    ~LoadedWhisper();
    LoadedWhisper(const LoadedWhisper&) = delete;
    LoadedWhisper& operator=(const LoadedWhisper&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::chrono::steady_clock::time_point last_use() const;

    // One run over `samples` (floats at 16 kHz). `language`: ISO 639-1 or none (detected).
    // `prompt`: recognition hints (NULs removed, the first 400 characters kept). Blocking.
    // Errors: provider ("Whisper: {}" without a state, "Whisper couldn't transcribe: {}").
    Result<Output> decode(std::span<const float> samples, const std::optional<std::string>& language,
                          const std::optional<std::string>& prompt, const DecodeOptions& options);

    // Idle decoding states in the pool (tests).
    std::size_t idle_states() const;
    // Runs of `decode` so far, finished or not (tests: the retry pass shows here).
    std::uint64_t decodes() const { return decodes_.load(std::memory_order_relaxed); }

private:
    std::filesystem::path path_;
    whisper_context* ctx_;
    mutable std::mutex states_mu_;
    std::vector<whisper_state*> states_;  // GUARDED_BY(states_mu_)
    mutable std::mutex use_mu_;
    std::chrono::steady_clock::time_point last_use_;  // GUARDED_BY(use_mu_)
    std::atomic<std::uint64_t> decodes_{0};
};

using LoadedPtr = std::shared_ptr<LoadedWhisper>;

class WhisperEngine {
public:
    // The model of `path`, loading it when it is not loaded (one load at a time; a load that
    // another thread finished meanwhile is reused). Errors: not_found (file missing),
    // invalid_input (path not UTF-8), provider (file refused or not loadable).
    Result<LoadedPtr> get(const std::filesystem::path& path);
    LoadedPtr find(const std::filesystem::path& path) const;
    void unload(const std::filesystem::path& path);
    std::vector<std::filesystem::path> loaded_paths() const;
    // Lets every loaded model go, waiting at most `limit` in total for runs still holding one.
    void release(std::chrono::milliseconds limit);

private:
    std::mutex load_mu_;
    mutable std::mutex list_mu_;
    std::vector<LoadedPtr> loaded_;  // GUARDED_BY(list_mu_); at most 2 after a load
};

// Whether `path` is a Whisper model whisper.cpp can load without aborting: the GGML magic,
// plausible dimensions, a half-precision or quantised type, and a tensor table that accounts
// for the whole file. provider ("The Whisper model couldn't be loaded ...: {why}") otherwise.
Result<void> check_model_file(const std::filesystem::path& path);

// The model to use for a requested id; an empty (or blank) id picks the best ready one.
Result<models::LocalMarker> resolve(const LocalRuntime& runtime, std::string_view requested);

// The samples as floats at 16 kHz (s ÷ 32768), resampled unless the rate is 16000 or 0.
std::vector<float> to_f32_16k(const providers::AudioPcm16& audio);

// Routes whisper.cpp's and ggml's log lines into the application log; once per process.
void install_log_hook();

// The threads of every later decode (0: the machine's, at most 8). For tests of tiny plumbing
// models, whose work is smaller than the cost of the threads' barriers on a busy machine.
void test_set_threads(int n);

// The text of a run: the kept segments' texts joined, split at white space and joined with
// single spaces (exposed for tests).
std::string join_words(std::string_view text);

class LocalWhisper final : public providers::SttProvider {
public:
    LocalWhisper(models::LocalMarker marker, RuntimePtr runtime, std::shared_ptr<WhisperEngine> engine);

    // Starts loading the model on a thread of its own unless it is loaded; returns at once.
    void warm_up();

    std::string_view id() const override { return "local_whisper"; }
    providers::Task<providers::Transcript> transcribe(const providers::AudioPcm16& audio,
                                                      const providers::SttOptions& options) override;
    providers::Task<std::vector<providers::ModelOption>> list_models() override;

    const models::LocalMarker& marker() const { return marker_; }

private:
    std::filesystem::path model_path() const;

    models::LocalMarker marker_;
    RuntimePtr runtime_;
    std::shared_ptr<WhisperEngine> engine_;
};

// The blocking work of one transcription: load, first pass, the retry for foreign letters,
// the speed record. Runs on the caller's thread (the blocking pool).
Result<Output> run_transcription(WhisperEngine& engine, LocalRuntime& runtime, const std::string& model_id,
                                 const std::filesystem::path& path, std::span<const float> samples,
                                 const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                                 std::uint64_t audio_ms);

}  // namespace vortell::local_models::whisper
