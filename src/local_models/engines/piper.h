// Piper voices: single-speaker VITS networks, each an ONNX file with a JSON configuration, spoken
// through the synthesis bridge (tts_bridge.h) with the phoneme data all Piper voices share.
//
// A voice folder moves through:
//   downloaded or imported:  "voice.onnx.json" + "model.onnx"
//   prepared (once):         "voice.onnx" (the network with the metadata sherpa-onnx reads
//                            appended as ONNX `metadata_props` entries) + "tokens.txt";
//                            "model.onnx" removed
//   ready:                   ".ready.json" (written by the download or the import)
//   loaded:                  on first synthesis, into the `PiperEngine` cache, until unloaded
//
// The phoneme data: "_shared/espeak-ng-data" of the models folder, marked ready by
// "_shared/.espeak-ready", written last. It is copied from the system's espeak-ng data (Debian's
// package espeak-ng-data, which sherpa-onnx's built-in espeak-ng reads) by the first Piper
// download or import that finds it missing (`ensure_espeak`); the archive the speech library
// publishes (`extract_espeak`) is used instead only once its digest can be pinned.
//
// Threads: `prepare_voice` and `extract_espeak` block (blocking pool). The cache lock is held only
// to look up and insert, never while a voice loads; each voice's own lock serialises its
// syntheses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "local_models/engines/tts_bridge.h"
#include "local_models/runtime.h"
#include "models/local_marker.h"
#include "providers/llm.h"

namespace vortell::local_models::piper {

namespace fs = std::filesystem;

struct PiperConfig {
    std::uint32_t sample_rate = 0;                 // audio.sample_rate [Hz]
    std::optional<std::string> espeak_voice;       // espeak.voice ("ro", "en-us")
    std::optional<std::string> language_code;      // language.code ("ro_RO")
    std::optional<std::string> language_english;   // language.name_english ("Romanian")
    std::uint32_t num_speakers = 0;
    // phoneme_id_map in the file's order.
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> phoneme_id_map;
    std::optional<float> noise_scale, length_scale, noise_w;
    std::optional<std::string> phoneme_type;

    // Parses and checks the file. Errors: io, invalid_input (not valid, another phonemiser, no
    // espeak voice).
    static Result<PiperConfig> read(const fs::path& path);
    static Result<PiperConfig> parse(std::string_view text);
    // "symbol id\n" per one-character symbol with a non-empty id list, by id.
    std::string tokens_txt() const;
    // The seven key/value pairs sherpa-onnx reads from a VITS network made by Piper.
    std::vector<std::pair<std::string, std::string>> sherpa_metadata() const;
};

// Appends one length-delimited protocol-buffer field (tag, varint length, bytes).
void len_field(std::uint32_t field, std::string_view bytes, std::string& out);
// The pairs as ONNX model `metadata_props` entries (field 14), ready to append to a network.
std::string metadata_props(const std::vector<std::pair<std::string, std::string>>& pairs);

// Prepares a downloaded or imported voice folder (see the header comment). Errors: those of the
// configuration; io; invalid_input ("model.onnx" under 1,024 bytes).
Result<PiperConfig> prepare_voice(const fs::path& dir);
// The files preparation leaves in the folder.
std::vector<std::string> prepared_files();

// Unpacks the phoneme data archive into "espeak-ng-data" of `shared` and writes ".espeak-ready".
// An earlier complete folder survives a failed unpack. Errors: io.
Result<void> extract_espeak(const fs::path& archive, const fs::path& shared);

// Where the system keeps its espeak-ng data (Debian 12 and later, then older layouts).
inline const fs::path kSystemEspeakDirs[] = {"/usr/lib/x86_64-linux-gnu/espeak-ng-data",
                                             "/usr/lib/aarch64-linux-gnu/espeak-ng-data", "/usr/share/espeak-ng-data"};
// Installs the phoneme data into `shared` when it is missing: a copy of the first of `system_dirs`
// that holds "phontab", staged and marked ready like an unpacked archive. Blocking; one install at
// a time in the process. Errors: provider (no system data: names the package to install), io.
Result<void> ensure_espeak(const fs::path& shared, std::span<const fs::path> system_dirs = kSystemEspeakDirs);

// The installed voice to speak with: the requested id, or (blank) a recommended voice of the
// language, any voice of it, the first voice. Errors: provider.
Result<models::LocalMarker> resolve(const LocalRuntime& runtime, std::string_view requested,
                                    const std::optional<std::string>& language);
// The catalogue's name in the UI language, or the marker's own name.
std::string display_name(const models::LocalMarker& marker);

// The agent's speech speed (already bounded to [0.8, 1.6]) as the speed asked of Piper: its
// rate of words does not follow the factor linearly.
float calibrated_speed(float bounded);

class PiperVoice {
public:
    PiperVoice(fs::path dir, tts::EnginePtr engine) : dir_(std::move(dir)), engine_(std::move(engine)) {}
    const fs::path& dir() const { return dir_; }
    std::uint32_t sample_rate() const { return engine_->sample_rate(); }
    // Speaks `text`, one chunk per sentence as the library produces it; stops when a send fails.
    // The number of samples produced. Errors: provider (no audio).
    Result<std::uint64_t> synthesize(const std::string& text, tts::AudioSink& sink, float engine_speed);

private:
    fs::path dir_;
    tts::EnginePtr engine_;
};

class PiperEngine {
public:
    // The loaded voice of `dir`, loading it when needed (phoneme data in `espeak_dir`).
    Result<std::shared_ptr<PiperVoice>> get(const fs::path& dir, const fs::path& espeak_dir);
    std::vector<fs::path> loaded_dirs() const;
    void unload(const fs::path& dir);

private:
    mutable std::mutex mu_;
    std::map<fs::path, std::shared_ptr<PiperVoice>> voices_;  // GUARDED_BY(mu_)
};

class LocalPiper final : public providers::TtsProvider {
public:
    // `speed`: the agent's speech-speed factor (1.0 when nothing is set).
    LocalPiper(std::string model_id, RuntimePtr runtime, std::shared_ptr<PiperEngine> engine, float speed)
        : model_id_(std::move(model_id)), runtime_(std::move(runtime)), engine_(std::move(engine)), speed_(speed) {}

    std::string_view id() const override { return "local_piper"; }
    providers::Task<providers::AudioStream> synthesize(std::string_view text, const providers::TtsOptions& options) override;
    providers::Task<std::vector<providers::VoiceOption>> list_voices(std::optional<std::string> filter) override;
    providers::Task<std::vector<providers::ModelOption>> list_models() override;

private:
    std::string model_id_;
    RuntimePtr runtime_;
    std::shared_ptr<PiperEngine> engine_;
    float speed_;
};

// provider: "The espeak-ng data for Piper voices is missing. ..."
AppError espeak_missing();

}  // namespace vortell::local_models::piper
