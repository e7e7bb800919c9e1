// The voice shelf: a snapshot of the local voices and recognisers installed on this computer,
// read from the readiness markers of the models folder, which the voice choice per language and
// the language profiles consult. Also the process-wide models folder (`MODELS_DIR`) that
// start-up sets before the database opens, so the schema migrations already see installed
// voices.
//
// A model counts as installed exactly when its folder (one level below the models folder) holds
// a valid ".ready.json" marker. Reading never fails: a missing folder, an unreadable file or a
// damaged marker reads as not installed.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/stage.h"
#include "providers/registry.h"

namespace vortell::languages {

// The markers of the installed models of `models_dir`, sorted by id (byte order, stable).
std::vector<providers::LocalMarker> ready_markers(const std::filesystem::path& models_dir);
// The marker of one model folder, none when it has no valid one.
std::optional<providers::LocalMarker> read_marker(const std::filesystem::path& model_dir);

// MODELS_DIR: set once during start-up (later calls keep the first value and answer false).
bool set_models_dir(std::filesystem::path models_dir);
std::optional<std::filesystem::path> models_dir();

struct PiperVoice {
    std::string id;
    std::optional<std::string> language;  // a language tag ("ro-RO")
    bool operator==(const PiperVoice&) const = default;
};

// Copies are independent snapshots. A shelf may be shared by the tasks of one call: `listed`
// and `set_listed` take the shelf's lock; every other field is read-only once built.
class VoiceShelf {
public:
    std::vector<PiperVoice> piper;     // markers of engine "piper", in marker order
    std::vector<std::string> whisper;  // ids of markers of engine "whisper", in marker order
    bool supertonic = false;
    bool kokoro = false;

    VoiceShelf() = default;
    VoiceShelf(const VoiceShelf& other);
    VoiceShelf& operator=(const VoiceShelf& other);

    static VoiceShelf from_markers(const std::vector<providers::LocalMarker>& markers);
    // The shelf of the models folder.
    static VoiceShelf local(const std::filesystem::path& models_dir);
    // The shelf of MODELS_DIR; an empty shelf while it is not set.
    static VoiceShelf installed();

    // The known voice list of a cloud provider: a copy, empty when none was given.
    std::vector<providers::VoiceOption> listed(std::string_view provider) const;
    // Gives a cloud provider's voice list (for example from the provider's own voice listing).
    void set_listed(std::string provider, std::vector<providers::VoiceOption> voices);

    // Whether what the stage needs locally is installed: a Piper voice or Whisper model whose id
    // equals the stage's model, the Kokoro or Supertonic model; true for every other provider.
    bool has_local(const models::StageConfig& stage) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<providers::VoiceOption>, std::less<>> listed_;  // GUARDED_BY(mu_)
};

}  // namespace vortell::languages
