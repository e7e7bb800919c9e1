// System statistics (processor, memory, the disk of the models folder, graphics) from /proc, /sys
// and statvfs, and the application information.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "models/system_info.h"

namespace vortell::commands::system {

// Starts a plain thread that detects the graphics processor once; does not wait for it.
void warm_up();
// The graphics processor from /sys/class/drm; none when no card is listed.
std::optional<models::GpuInfo> detect_gpu(const std::filesystem::path& drm_dir = "/sys/class/drm");

// The size of every regular file under a folder, not following symbolic links; whatever cannot
// be read counts 0. Never fails.
std::uint64_t dir_size(const std::filesystem::path& dir);

struct Mount {
    std::string mount_point;
};
// Of the mount points that are a whole-component prefix of `path`, the longest (the later one
// on a tie); none when none matches.
std::optional<std::string> volume_of(const std::string& path, const std::vector<std::string>& mount_points);
// Mount points as listed in a mounts file (octal escapes decoded).
std::vector<std::string> read_mount_points(const std::filesystem::path& mounts = "/proc/self/mounts");

// Refreshes the state's CPU counters and reads everything; runs on the blocking pool.
Result<models::SystemStats> collect(app::AppState& state);
models::AppInfo app_info(const app::AppState& state);

}  // namespace vortell::commands::system
