// Kokoro voices: the Kokoro 82M model ("kokoro-82m-v1"), one multi-speaker network with 54
// built-in voices in nine languages (no Romanian), unpacked from its .tar.bz2 archive and spoken
// through the synthesis bridge sentence by sentence. A voice is chosen by name ("af_heart") or
// display name ("Heart"); its place in the fixed table is the speaker id.
//
// The cache keeps at most two models, one per engine language code ("en-us", "it", ...): speaking
// a third language drops the oldest. The cache lock is held for a whole load (one load at a
// time); each model's own lock serialises its syntheses.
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
#include <utility>
#include <vector>

#include "core/error.h"
#include "local_models/engines/tts_bridge.h"
#include "local_models/runtime.h"
#include "providers/llm.h"

namespace vortell::local_models::kokoro {

namespace fs = std::filesystem;

inline constexpr std::string_view kModelId = "kokoro-82m-v1";

// The 54 voice names in speaker-id order.
std::span<const std::string_view> voice_names();

bool files_ready(const fs::path& dir);
// The model is marked ready and its files are complete; provider error otherwise.
Result<void> require_ready(const LocalRuntime& runtime);
// Unpacks the archive's model files into `dir` (the archive's top folder dropped; only the model
// files and the phoneme folder kept; entries leaving the folder skipped). Errors: io.
Result<void> extract_archive(const fs::path& archive, const fs::path& dir);
// (speaker id, table name) of a voice name or display name, any letter case; af_heart when none.
Result<std::pair<std::int32_t, std::string>> sid_of(const std::optional<std::string>& voice);
std::string display_name(std::string_view name);
// (language tag, engine language code) by the name's first letter, or none.
std::optional<std::pair<std::string, std::string>> voice_language(std::string_view name);
// The engine language code of a voice (American English for an unknown first letter).
std::string engine_lang(std::string_view name);
std::vector<providers::VoiceOption> voices();

class KokoroModel {
public:
    KokoroModel(fs::path dir, std::string lang, tts::EnginePtr engine)
        : dir_(std::move(dir)), lang_(std::move(lang)), engine_(std::move(engine)) {}
    const fs::path& dir() const { return dir_; }
    const std::string& lang() const { return lang_; }
    std::uint32_t sample_rate() const { return engine_->sample_rate(); }
    std::int32_t num_speakers() const { return engine_->num_speakers(); }
    // One sentence, trimmed of its silence. Errors: invalid_input (speaker), provider (no audio).
    Result<std::vector<std::int16_t>> synthesize(const std::string& text, std::int32_t sid, float speed);

private:
    fs::path dir_;
    std::string lang_;
    tts::EnginePtr engine_;
};

class KokoroEngine {
public:
    Result<std::shared_ptr<KokoroModel>> get(const fs::path& dir, const std::string& lang);
    // The folder of the oldest loaded model.
    std::optional<fs::path> loaded_dir() const;
    void unload();

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<KokoroModel>> models_;  // GUARDED_BY(mu_); load order, at most 2
};

class LocalKokoro final : public providers::TtsProvider {
public:
    LocalKokoro(RuntimePtr runtime, std::shared_ptr<KokoroEngine> engine, float speed)
        : runtime_(std::move(runtime)), engine_(std::move(engine)), speed_(speed) {}
    std::string_view id() const override { return "local_kokoro"; }
    providers::Task<providers::AudioStream> synthesize(std::string_view text, const providers::TtsOptions& options) override;
    providers::Task<std::vector<providers::VoiceOption>> list_voices(std::optional<std::string> filter) override;
    providers::Task<std::vector<providers::ModelOption>> list_models() override;

private:
    RuntimePtr runtime_;
    std::shared_ptr<KokoroEngine> engine_;
    float speed_;
};

// Speaks `sentences` one by one into `sink` (the blocking work shared by Kokoro and Supertonic):
// stops quietly when nobody listens, sends an error as the last item, records each sentence's
// speed under `model_id`.
void speak_sentences(tts::AudioSink& sink, LocalRuntime& runtime, std::string_view model_id,
                     const std::vector<std::string>& sentences, std::uint32_t sample_rate,
                     const std::function<Result<std::vector<std::int16_t>>(const std::string&)>& one);

}  // namespace vortell::local_models::kokoro
