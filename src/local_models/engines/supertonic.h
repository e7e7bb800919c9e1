// Supertonic voices: the Supertonic 3 model ("supertonic-3"), four quantised ONNX networks with a
// configuration, a character index and a style file giving ten voices (five female, five male)
// in 31 languages, Romanian among them. Unpacked flat from its .tar.bz2 archive and spoken through
// the synthesis bridge sentence by sentence, with the language code handed to the model.
//
// The cache holds at most one model; its lock is held for a whole load, and the model's own lock
// serialises its syntheses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "local_models/engines/tts_bridge.h"
#include "local_models/runtime.h"
#include "providers/llm.h"

namespace vortell::local_models::supertonic {

namespace fs = std::filesystem;

inline constexpr std::string_view kModelId = "supertonic-3";

struct Preset {
    std::string_view stored_name;  // Romanian
    std::string_view gender;       // "female" or "male"
    std::int32_t sid;
};

std::span<const Preset> presets();
std::string voice_id(const Preset& p);
// "Female voice 3" in the UI language.
std::string label(const Preset& p);
std::vector<providers::VoiceOption> voices();

bool files_ready(const fs::path& dir);
Result<void> require_ready(const LocalRuntime& runtime);
// Unpacks the seven model files (and LICENSE, README.md) flat into `dir`. Errors: io.
Result<void> extract_archive(const fs::path& archive, const fs::path& dir);
// The speaker id of a voice id, stored name or label of the UI language; voice 0 when none.
Result<std::int32_t> sid_of(const std::optional<std::string>& voice);
// The language code to synthesise with: one of the model's 31, else "ro".
std::string lang_code(const std::optional<std::string>& language);
// The bounded speed × 1.05, within [0.7, 2.0]; 1.05 for a factor that is not positive and finite.
float engine_speed(float factor);

class SupertonicModel {
public:
    SupertonicModel(fs::path dir, tts::EnginePtr engine) : dir_(std::move(dir)), engine_(std::move(engine)) {}
    const fs::path& dir() const { return dir_; }
    std::uint32_t sample_rate() const { return engine_->sample_rate(); }
    std::int32_t num_speakers() const { return engine_->num_speakers(); }
    Result<std::vector<std::int16_t>> synthesize_steps(const std::string& text, std::int32_t sid,
                                                       const std::string& lang, std::int32_t steps, float speed);

private:
    fs::path dir_;
    tts::EnginePtr engine_;
};

class SupertonicEngine {
public:
    Result<std::shared_ptr<SupertonicModel>> get(const fs::path& dir);
    std::optional<fs::path> loaded_dir() const;
    void unload();

private:
    mutable std::mutex mu_;
    std::shared_ptr<SupertonicModel> model_;  // GUARDED_BY(mu_)
};

class LocalSupertonic final : public providers::TtsProvider {
public:
    LocalSupertonic(RuntimePtr runtime, std::shared_ptr<SupertonicEngine> engine, float speed)
        : runtime_(std::move(runtime)), engine_(std::move(engine)), speed_(speed) {}
    std::string_view id() const override { return "local_supertonic"; }
    providers::Task<providers::AudioStream> synthesize(std::string_view text, const providers::TtsOptions& options) override;
    providers::Task<std::vector<providers::VoiceOption>> list_voices(std::optional<std::string> filter) override;
    providers::Task<std::vector<providers::ModelOption>> list_models() override;

private:
    RuntimePtr runtime_;
    std::shared_ptr<SupertonicEngine> engine_;
    float speed_;
};

}  // namespace vortell::local_models::supertonic
