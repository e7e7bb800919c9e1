// The local-model runtime of the process: the models folder and what lives in it, the measured
// speed of each model, and the slots of the engines that run the models.
//
//   models/                          the models folder (canonical, fixed at creation)
//     <safe_name(id)>/               one folder per installed model: its files and ".ready.json"
//       .prepared.json               digests of the files an engine prepared (see download.h)
//     _shared/espeak-ng-data/ ...    the phoneme data shared by the Piper voices
//     _shared/.espeak-ready          written once that data is complete
//
// Paths: the models folder is made canonical once, at creation; a model's folder is that folder
// joined with one component, the `safe_name` of an id that `valid_model_id` accepts, so no id can
// name a place outside it.
//
// Measured speed: the real-time factor of one run is the wall-clock time the engine took divided
// by the duration of the audio it heard or produced (0.25: four times faster than real time). One
// smoothed factor per model id is kept in memory and stored whole under the settings key
// "local_models.rtf" after every measurement.
//
// Engines: each engine (whisper.cpp, the voices, the embedders) installs an `EngineSlot` when it
// is built into the application. Until then its models cannot be prepared, loaded or unloaded,
// and the catalogue shows them as not available yet.
//
// Thread safety: everything may be called from any thread. The speeds map and the engine table
// have their own locks, held only for a lookup, an update or a copy; the database write of a
// measurement happens after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "db/db.h"
#include "local_models/specs.h"
#include "models/local_marker.h"
#include "platform/http/http.h"

namespace vortell::local_models {

namespace fs = std::filesystem;

// What an engine offers the local-models area. Every member may be empty.
struct EngineSlot {
    // Whether the model whose folder is `dir` is held in memory by the engine.
    std::function<bool(const fs::path& dir)> is_loaded;
    // Lets go of the model of `dir` (nothing when it is not loaded).
    std::function<void(const fs::path& dir)> unload;
    // Lets go of everything, waiting at most `limit` for runs still using a model (shutdown).
    std::function<void(std::chrono::milliseconds limit)> release_all;
    // Turns the downloaded files of `dir` into the engine's own files (unpacking, preparing a
    // voice, a test load) and gives the language tag the marker records, if any. Blocking: runs
    // on the blocking pool. Empty: the engine has nothing to prepare.
    std::function<Result<std::optional<std::string>>(const fs::path& dir)> prepare;
    // Installs what every model of the engine shares when it is missing (the Piper voices' phoneme
    // data), before any file of a model is fetched or written, and when the user repairs an
    // installed model. Blocking. Empty: nothing shared.
    std::function<Result<void>()> prepare_shared;
    // What an installed model of the engine lacks while that shared part is missing (the text its
    // card shows beside the repair), or none while it is in place. Quick: existence checks only.
    std::function<std::optional<std::string>()> shared_missing;
    // The files `prepare` leaves in `dir` (names inside the folder), which then stand in for the
    // raw download. Empty: the raw files stay.
    std::function<std::vector<std::string>(const fs::path& dir)> prepared_files;
};

// The bytes used by a file or a folder tree, links not followed; what cannot be read counts 0.
std::uint64_t dir_size(const fs::path& path);

// A real-time factor for display: 3 decimals below 0.1, else 2; "," as the decimal mark except in
// English; followed by "× timp real" / "× real time" / "× tempo reale" / "× tiempo real".
std::string format_rtf(float factor);

class LocalRuntime {
public:
    struct Options {
        fs::path models_dir;
        db::DbPtr db;  // may be null in tests: speeds are then kept in memory only
        platform::http::Client client;
        boost::asio::thread_pool* blocking = nullptr;  // the runtime's blocking pool
    };
    // Reads the stored speeds ("local_models.rtf"; anything unreadable gives none).
    static std::shared_ptr<LocalRuntime> create(Options options);

    const fs::path& models_dir() const { return models_dir_; }
    const platform::http::Client& client() const { return client_; }
    boost::asio::thread_pool& blocking() const { return *blocking_; }
    const db::DbPtr& db() const { return db_; }
    // The data folder, whose disk keeps the room below which it reads full (db/room.h): the
    // database's folder; without a database, the models folder itself.
    fs::path data_folder() const { return db_ ? db_->folder() : models_dir_; }

    // The folder of a model; not_found ("The model") for an id that `valid_model_id` refuses.
    Result<fs::path> model_dir(std::string_view id) const;
    // The folder "_shared" of the models folder.
    fs::path shared_dir() const { return models_dir_ / "_shared"; }

    std::optional<models::LocalMarker> marker(std::string_view id) const;
    std::vector<models::LocalMarker> ready() const;
    std::vector<models::LocalMarker> ready_of(std::string_view engine) const;
    // Creates the model's folder and writes its marker (a temporary file renamed into place, so
    // a reader never sees half a marker). Errors: io, or not_found for an invalid id.
    Result<void> write_marker(const models::LocalMarker& marker) const;
    // Whether the shared phoneme data is installed: "_shared/.espeak-ready" and
    // "_shared/espeak-ng-data/phontab" both exist.
    bool espeak_ready() const;

    // One measurement; audio under 300 ms is ignored. Stores the whole map afterwards (a failure
    // is logged, the in-memory value stays).
    void record_rtf(std::string_view id, std::uint64_t elapsed_ms, std::uint64_t audio_ms);
    std::string speed_text(std::string_view id) const;
    void forget(std::string_view id);

    void install_engine(LocalEngine engine, EngineSlot slot);
    // The installed slot, or none.
    std::optional<EngineSlot> engine(LocalEngine engine) const;
    std::optional<EngineSlot> engine(std::string_view engine_text) const;

private:
    explicit LocalRuntime(Options options);

    fs::path models_dir_;
    db::DbPtr db_;
    platform::http::Client client_;
    boost::asio::thread_pool* blocking_;

    mutable std::mutex speeds_mu_;
    std::map<std::string, float, std::less<>> speeds_;  // GUARDED_BY(speeds_mu_)
    mutable std::shared_mutex engines_mu_;
    std::map<LocalEngine, EngineSlot> engines_;  // GUARDED_BY(engines_mu_)
};

using RuntimePtr = std::shared_ptr<LocalRuntime>;

}  // namespace vortell::local_models
