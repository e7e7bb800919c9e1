#include "languages/voice_shelf.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json.h"

namespace vortell::languages {
namespace {

namespace fs = std::filesystem;

enum class ModelKind : std::uint8_t { stt, llm, tts, embedding };
VORTELL_JSON_ENUM(ModelKind, "stt", "llm", "tts", "embedding")

// The ".ready.json" file as written by the downloads and imports. Only its shape is checked
// here; the fields the shelf does not use are read to refuse a damaged marker.
struct MarkerFile {
    std::string id;
    ModelKind kind = ModelKind::stt;
    std::string engine;
    std::string name;
    std::uint64_t size_bytes = 0;
    bool imported = false;
    std::optional<std::string> language;
};
constexpr auto json_record(const MarkerFile*) {
    using M = MarkerFile;
    return json::record<M>("Marker", json::req("id", &M::id), json::req("kind", &M::kind),
                           json::req("engine", &M::engine), json::req("name", &M::name),
                           json::req("size_bytes", &M::size_bytes), json::def("imported", &M::imported),
                           json::def("language", &M::language));
}

std::mutex g_models_dir_mu;
std::optional<fs::path> g_models_dir;  // GUARDED_BY(g_models_dir_mu)

}  // namespace

std::optional<providers::LocalMarker> read_marker(const fs::path& model_dir) {
    std::ifstream in(model_dir / ".ready.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto m = json::from_text<MarkerFile>(text.str());
    if (!m) return std::nullopt;
    return providers::LocalMarker{std::move(m->id), std::move(m->name), std::move(m->engine), std::move(m->language)};
}

std::vector<providers::LocalMarker> ready_markers(const fs::path& models_dir) {
    std::vector<providers::LocalMarker> out;
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec) || kind_ec) continue;  // follows links to folders
        if (auto m = read_marker(it->path())) out.push_back(std::move(*m));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

bool set_models_dir(fs::path dir) {
    std::lock_guard lk(g_models_dir_mu);
    if (g_models_dir) return false;
    g_models_dir = std::move(dir);
    return true;
}

std::optional<fs::path> models_dir() {
    std::lock_guard lk(g_models_dir_mu);
    return g_models_dir;
}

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
    if (p == "local_kokoro") return kokoro;
    if (p == "local_supertonic") return supertonic;
    return true;
}

}  // namespace vortell::languages
