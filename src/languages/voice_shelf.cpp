/*
 * Turns the readiness markers of the models folder into a shelf that answers which local voices
 * and recognisers are installed. `installed` takes the folder from `models_dir`, and `local` reads
 * its markers and hands them to `from_markers`, which sorts them by engine. The folder has to be
 * set before that, or the shelf comes out empty. Two separate locks are in play: a global one for
 * the folder, and one inside a shelf for its cloud voice lists.
 */
#include "languages/voice_shelf.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "models/local_marker.h"

namespace vortell::languages {
namespace {

namespace fs = std::filesystem;

std::mutex g_models_dir_mu;
std::optional<fs::path> g_models_dir;  // GUARDED_BY(g_models_dir_mu)

// Carries over four fields only; the kind, the size and the imported flag of the marker are left
// behind. The values are passed by position, so their order matters.
providers::LocalMarker to_provider_marker(models::LocalMarker m) {
    return providers::LocalMarker{std::move(m.id), std::move(m.name), std::move(m.engine), std::move(m.language)};
}

}  // namespace

// One reader of markers for the whole application (models/local_marker.h): the shelf and the
// local-models area must agree on what is installed.
std::optional<providers::LocalMarker> read_marker(const fs::path& model_dir) {
    auto m = models::read_marker(model_dir);
    if (!m) return std::nullopt;
    return to_provider_marker(std::move(*m));
}

std::vector<providers::LocalMarker> ready_markers(const fs::path& models_dir) {
    std::vector<providers::LocalMarker> out;
    for (auto& m : models::ready_in(models_dir)) out.push_back(to_provider_marker(std::move(m)));
    return out;
}

bool set_models_dir(fs::path dir) {
    std::lock_guard lk(g_models_dir_mu);
    // The first value wins even if it is an empty path, because the test is whether a value was
    // set.
    if (g_models_dir) return false;
    g_models_dir = std::move(dir);
    return true;
}

std::optional<fs::path> models_dir() {
    std::lock_guard lk(g_models_dir_mu);
    return g_models_dir;
}

// Written by hand because a mutex can't be copied: the new shelf gets its own. Declaring this also
// removes the implicit move, so moving a shelf copies it.
VoiceShelf::VoiceShelf(const VoiceShelf& other)
    : piper(other.piper), whisper(other.whisper), supertonic(other.supertonic), kokoro(other.kokoro) {
    std::lock_guard lk(other.mu_);
    listed_ = other.listed_;
}

VoiceShelf& VoiceShelf::operator=(const VoiceShelf& other) {
    if (this == &other) return *this;
    piper = other.piper;
    whisper = other.whisper;
    supertonic = other.supertonic;
    kokoro = other.kokoro;
    // The other shelf's lock is released before this one's is taken. Holding both could deadlock
    // two tasks that assign two shelves to each other.
    auto copy = [&] {
        std::lock_guard lk(other.mu_);
        return other.listed_;
    }();
    std::lock_guard lk(mu_);
    listed_ = std::move(copy);
    return *this;
}

VoiceShelf VoiceShelf::from_markers(const std::vector<providers::LocalMarker>& markers) {
    VoiceShelf shelf;
    for (const auto& m : markers) {
        // Marker order is kept, and it matters: the voice choice takes the first Piper voice of a
        // language. Markers of other engines are ignored.
        if (m.engine == "piper") shelf.piper.push_back(PiperVoice{m.id, m.language});
        if (m.engine == "whisper") shelf.whisper.push_back(m.id);
        if (m.engine == "supertonic") shelf.supertonic = true;
        if (m.engine == "kokoro") shelf.kokoro = true;
    }
    return shelf;
}

VoiceShelf VoiceShelf::local(const fs::path& dir) { return from_markers(ready_markers(dir)); }

VoiceShelf VoiceShelf::installed() {
    const auto dir = models_dir();
    if (!dir) return VoiceShelf();
    return local(*dir);
}

std::vector<providers::VoiceOption> VoiceShelf::listed(std::string_view provider) const {
    std::lock_guard lk(mu_);
    const auto it = listed_.find(provider);
    if (it == listed_.end()) return {};
    return it->second;
}

void VoiceShelf::set_listed(std::string provider, std::vector<providers::VoiceOption> voices) {
    std::lock_guard lk(mu_);
    listed_[std::move(provider)] = std::move(voices);
}

bool VoiceShelf::has_local(const models::StageConfig& stage) const {
    const std::string& p = stage.provider;
    if (p == "local_piper") {
        return std::any_of(piper.begin(), piper.end(), [&](const PiperVoice& v) { return v.id == stage.model; });
    }
    if (p == "local_whisper") return std::find(whisper.begin(), whisper.end(), stage.model) != whisper.end();
    // The stage's model isn't compared here: one flag stands for the engine.
    if (p == "local_kokoro") return kokoro;
    if (p == "local_supertonic") return supertonic;
    return true;
}

}  // namespace vortell::languages
