// Where the application keeps its files on disk (XDG base directories):
//
//   data     $XDG_DATA_HOME/vortell    (default ~/.local/share/vortell)
//            vortell.sqlite, models/, recordings/, documents/, bin/, the markers sip-debug and
//            update-restart, the files parts-begun, unsaved-ends.json and disk-reserve; app/ when the program is installed there (`make install`, the
//            updater: app/<version>/vortell, started through the link app/current)
//   logs     $XDG_STATE_HOME/vortell/logs   (default ~/.local/state/vortell/logs)
//   cache    $XDG_CACHE_HOME/vortell   (default ~/.cache/vortell)
//
// A variable that is unset, empty or not an absolute path counts as unset, as the XDG rules say.
// Folders the application creates are 0700: they hold call recordings, transcripts and the
// database.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace vortell::app {

inline constexpr std::string_view kAppDirName = "vortell";

struct AppPaths {
    // Every path derived from `data_dir`; creates nothing and cannot fail. `logs_dir` starts as
    // `data_dir`/"logs" (used when the state folder cannot be resolved); `cache_dir` as
    // `data_dir`/"cache".
    explicit AppPaths(std::filesystem::path data_dir);

    std::filesystem::path data_dir;
    std::filesystem::path db_path;         // data_dir/vortell.sqlite (made by the database)
    std::filesystem::path models_dir;      // data_dir/models
    std::filesystem::path recordings_dir;  // data_dir/recordings
    std::filesystem::path documents_dir;   // data_dir/documents
    std::filesystem::path bin_dir;         // data_dir/bin
    std::filesystem::path logs_dir;
    std::filesystem::path cache_dir;

    std::filesystem::path sip_debug_marker() const { return data_dir / "sip-debug"; }
    std::filesystem::path update_restart_marker() const { return data_dir / "update-restart"; }
    // The parts being written into the user's folders (`part_journal`).
    std::filesystem::path begun_parts_list() const { return data_dir / "parts-begun"; }
    // The ends of calls that a full disk kept from the database at a stop, for the next start.
    std::filesystem::path unsaved_ends() const { return data_dir / "unsaved-ends.json"; }
    // The room kept on the data disk for the day it fills (db/reserve.h).
    std::filesystem::path disk_reserve() const { return data_dir / "disk-reserve"; }
    // The user's own install folder: one folder per version and the link "current".
    std::filesystem::path install_dir() const { return data_dir / "app"; }
};

// The variables the folders come from; `from_process` reads them from the environment.
struct XdgEnvironment {
    std::optional<std::string> home;
    std::optional<std::string> data_home;   // XDG_DATA_HOME
    std::optional<std::string> state_home;  // XDG_STATE_HOME
    std::optional<std::string> cache_home;  // XDG_CACHE_HOME

    static XdgEnvironment from_process();
};

// The paths of this user. Fails (`io`) only when the data folder cannot be resolved: no usable
// XDG_DATA_HOME and no usable HOME. A state or cache folder that cannot be resolved keeps the
// folder inside the data folder.
Result<AppPaths> resolve_paths(const XdgEnvironment& env);

// Creates, each with its missing parents, `data_dir`, `models_dir`, `recordings_dir`,
// `documents_dir` and `bin_dir`, in this order. The first folder that cannot be created fails
// with `io` naming it; folders that exist are left as they are.
Result<void> create_folders(const AppPaths& paths);

// Creates `dir` and its missing parents with mode 0700. Exposed for the other folders of the
// application (logs, cache, staging areas).
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace vortell::app
