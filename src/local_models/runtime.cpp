/*
 * Maps model ids to folders, reads and writes the markers in those folders, and keeps the measured
 * speeds and the engine slots. A marker read or written by id goes through model_dir first, so an
 * id it refuses never reaches the disk. Speeds are loaded once in the constructor, changed in
 * memory under speeds_mu_ and written back whole after a measurement. Engine slots are handed out
 * as copies, so callers run an engine's functions without holding engines_mu_.
 */
#include "local_models/runtime.h"

#include <fmt/format.h>

#include <fstream>

#include "core/decimal_text.h"
#include "core/i18n.h"
#include "core/regular_file.h"
#include "db/settings.h"
#include "local_models/log_impl.h"

namespace vortell::local_models {

namespace {

constexpr std::string_view kSpeedsKey = "local_models.rtf";

constexpr i18n::Text kTheModel{"Modelul", "The model", "Il modello", "El modelo"};
constexpr i18n::Text kRtfSuffix{"{}× timp real", "{}× real time", "{}× tempo reale", "{}× tiempo real"};

// weakly_canonical resolves links in the part of the path that exists and normalises the rest, so
// the folder need not exist yet. On an error the path is only tidied as text, and links in it stay
// unresolved.
fs::path canonical_or_normal(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return c;
}

}  // namespace

std::uint64_t dir_size(const fs::path& path) {
    std::error_code ec;
    // The status is that of the link itself, so a link is neither file nor folder here and counts
    // 0. The recursion therefore cannot loop through a link that points back up the tree.
    const auto st = fs::symlink_status(path, ec);
    if (ec) return 0;
    if (fs::is_regular_file(st)) {
        const auto n = fs::file_size(path, ec);
        return ec ? 0 : n;
    }
    if (!fs::is_directory(st)) return 0;
    std::uint64_t sum = 0;
    fs::directory_iterator it(path, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        sum += dir_size(it->path());
    }
    return sum;
}

std::string format_rtf(float factor) {
    return i18n::format(kRtfSuffix, i18n::decimal(factor, factor < 0.1f ? 3 : 2));
}

std::shared_ptr<LocalRuntime> LocalRuntime::create(Options options) {
    return std::shared_ptr<LocalRuntime>(new LocalRuntime(std::move(options)));
}

LocalRuntime::LocalRuntime(Options options)
    : models_dir_(canonical_or_normal(options.models_dir)),
      db_(std::move(options.db)),
      client_(std::move(options.client)),
      blocking_(options.blocking) {
    if (!db_) return;
    auto stored = db_->with([](db::Conn& c) { return db::settings::get_raw<std::map<std::string, float>>(c, kSpeedsKey); });
    // Two checks: the read may fail, and the key may not be stored yet. Either way the map starts
    // empty.
    if (stored && *stored) {
        for (auto& [k, v] : **stored) speeds_.emplace(k, v);
    }
}

Result<fs::path> LocalRuntime::model_dir(std::string_view id) const {
    // One component under the canonical models folder: nothing an id holds can lead elsewhere.
    if (!models::valid_model_id(id)) return fail(AppError::not_found(kTheModel.get()));
    const std::string name = models::safe_name(id);
    // These two names would mean the models folder itself or its parent, and Service::remove would
    // then delete far more than one model.
    if (name == "." || name == "..") return fail(AppError::not_found(kTheModel.get()));
    return models_dir_ / name;
}

std::optional<models::LocalMarker> LocalRuntime::marker(std::string_view id) const {
    auto dir = model_dir(id);
    if (!dir) return std::nullopt;
    auto m = models::read_marker(*dir);
    // A marker counts only when it holds the very id asked for; a folder with another id's marker
    // reads as not installed.
    if (!m || m->id != id) return std::nullopt;
    return m;
}

std::vector<models::LocalMarker> LocalRuntime::ready() const { return models::ready_in(models_dir_); }

std::vector<models::LocalMarker> LocalRuntime::ready_of(std::string_view engine) const {
    std::vector<models::LocalMarker> out;
    for (auto& m : ready()) {
        if (m.engine == engine) out.push_back(std::move(m));
    }
    return out;
}

Result<void> LocalRuntime::write_marker(const models::LocalMarker& marker) const {
    auto dir = VT_TRY(model_dir(marker.id));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec.message()));
    // Written beside it and renamed over it: never through another name of a file there.
    const auto path = dir / models::kMarkerFile;
    if (auto written = regular_file::write_whole(path, json::to_text(marker)); !written) {
        return fail(regular_file::error_of(path, written.error()));
    }
    return {};
}

bool LocalRuntime::espeak_ready() const {
    std::error_code ec;
    const auto shared = shared_dir();
    return fs::exists(shared / ".espeak-ready", ec) && fs::exists(shared / "espeak-ng-data" / "phontab", ec);
}

void LocalRuntime::record_rtf(std::string_view id, std::uint64_t elapsed_ms, std::uint64_t audio_ms) {
    if (audio_ms < 300) return;
    const float sample = static_cast<float>(elapsed_ms) / static_cast<float>(audio_ms);
    std::map<std::string, float> copy;
    {
        std::lock_guard lk(speeds_mu_);
        auto it = speeds_.find(id);
        const float old = it == speeds_.end() ? sample : it->second;
        // A moving average: with 0.50 kept so far, a run of 3000 ms over 10000 ms of audio gives
        // the sample 0.30 and the new value 0.3 × 0.30 + 0.7 × 0.50 = 0.44. A first sample also
        // stands in for the old value, so it is kept as measured.
        speeds_[std::string(id)] = 0.3f * sample + 0.7f * old;
        copy.insert(speeds_.begin(), speeds_.end());
    }
    if (!db_) return;
    auto stored = db_->with([&](db::Conn& c) { return db::settings::set_raw(c, kSpeedsKey, copy); });
    if (!stored) logger().warn("modele locale: nu am salvat viteza măsurată: {}", stored.error().text());
}

std::string LocalRuntime::speed_text(std::string_view id) const {
    std::lock_guard lk(speeds_mu_);
    auto it = speeds_.find(id);
    if (it == speeds_.end()) return {};
    return format_rtf(it->second);
}

// Clears the value in memory only; the stored map drops it when the next measurement writes the
// whole map.
void LocalRuntime::forget(std::string_view id) {
    std::lock_guard lk(speeds_mu_);
    if (auto it = speeds_.find(id); it != speeds_.end()) speeds_.erase(it);
}

void LocalRuntime::install_engine(LocalEngine engine, EngineSlot slot) {
    std::unique_lock lk(engines_mu_);
    engines_[engine] = std::move(slot);
}

std::optional<EngineSlot> LocalRuntime::engine(LocalEngine engine) const {
    std::shared_lock lk(engines_mu_);
    auto it = engines_.find(engine);
    if (it == engines_.end()) return std::nullopt;
    return it->second;
}

std::optional<EngineSlot> LocalRuntime::engine(std::string_view text) const {
    for (auto e : {LocalEngine::whisper, LocalEngine::piper, LocalEngine::supertonic, LocalEngine::kokoro,
                   LocalEngine::e5, LocalEngine::ollama}) {
        // Text that matches none of these engines gives the same answer as an engine that is not
        // installed yet.
        if (engine_text(e) == text) return engine(e);
    }
    return std::nullopt;
}

}  // namespace vortell::local_models
