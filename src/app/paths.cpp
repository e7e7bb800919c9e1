/*
 * Turns environment strings into the application's paths, then makes folders on disk. Resolving is
 * pure path arithmetic on an XdgEnvironment and touches no disk; create_folders later takes the
 * resulting AppPaths and makes directories. Creation stops at the first failure and leaves the
 * folders already made in place.
 */
#include "app/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace vortell::app {
namespace {

namespace fs = std::filesystem;

// Copies the value, so later changes to the environment can't affect it. A variable set to ""
// comes back as an empty string, which `usable` then rejects.
std::optional<std::string> getenv_opt(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> usable(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// $VAR, else $HOME/<fallback>, else nothing.
std::optional<fs::path> base_dir(const std::optional<std::string>& var,
                                 const std::optional<fs::path>& home, const char* fallback) {
    if (auto p = usable(var)) return p;
    if (home) return *home / fallback;
    return std::nullopt;
}

AppError folder_error(const fs::path& dir, std::error_code ec) {
    return AppError::io(fmt::format("{}: {}", dir.string(), ec.message()));
}

}  // namespace

// The other initializers read the member `data_dir`, not the moved-from parameter, so `data_dir`
// must stay declared first in the struct.
AppPaths::AppPaths(fs::path data)
    : data_dir(std::move(data)),
      db_path(data_dir / "vortell.sqlite"),
      models_dir(data_dir / "models"),
      recordings_dir(data_dir / "recordings"),
      documents_dir(data_dir / "documents"),
      bin_dir(data_dir / "bin"),
      logs_dir(data_dir / "logs"),
      cache_dir(data_dir / "cache") {}

XdgEnvironment XdgEnvironment::from_process() {
    return XdgEnvironment{
        .home = getenv_opt("HOME"),
        .data_home = getenv_opt("XDG_DATA_HOME"),
        .state_home = getenv_opt("XDG_STATE_HOME"),
        .cache_home = getenv_opt("XDG_CACHE_HOME"),
    };
}

Result<AppPaths> resolve_paths(const XdgEnvironment& env) {
    const auto home = usable(env.home);
    const auto data = base_dir(env.data_home, home, ".local/share");
    if (!data) {
        return fail(AppError::io("nu găsesc dosarul de date: HOME și XDG_DATA_HOME lipsesc"));
    }
    // With HOME=/home/u and no XDG_DATA_HOME, this gives /home/u/.local/share/vortell.
    AppPaths paths(*data / kAppDirName);
    if (auto state = base_dir(env.state_home, home, ".local/state")) {
        paths.logs_dir = *state / kAppDirName / "logs";
    }
    if (auto cache = base_dir(env.cache_home, home, ".cache")) paths.cache_dir = *cache / kAppDirName;
    return paths;
}

Result<void> create_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    // Parents first; each folder made here gets 0700 (the XDG rules ask the same of base
    // folders), existing ones keep their mode.
    fs::path partial;
    // For /a/b, `partial` goes through "/", "/a" and "/a/b", so each parent exists before its
    // child is made.
    for (const auto& part : dir) {
        partial /= part;
        if (partial == partial.root_path() || fs::is_directory(partial, ec)) continue;
        // EEXIST is tolerated because another process may have made the folder since the check
        // above; the next check catches a plain file at that name.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(folder_error(dir, std::error_code(errno, std::generic_category())));
        }
        if (!fs::is_directory(partial, ec)) {
            return fail(folder_error(dir, std::make_error_code(std::errc::not_a_directory)));
        }
    }
    return {};
}

Result<void> create_folders(const AppPaths& paths) {
    // The logs and cache folders are not made here; `create_private_dir` serves those separately.
    for (const fs::path* dir : {&paths.data_dir, &paths.models_dir, &paths.recordings_dir,
                                &paths.documents_dir, &paths.bin_dir}) {
        VT_CHECK(create_private_dir(*dir));
    }
    return {};
}

}  // namespace vortell::app
