// The safety copies that imports leave in the data folder ("backup-<time>[-n]" folders): how
// many there are and how much they take, deleting them all, and removing those older than the
// age limit at every retention pass.
//
// A backup folder is an entry directly in the data folder whose name (UTF-8, invalid bytes
// replaced) is at least 7 bytes and begins with "backup-", and which is a folder or a symbolic
// link to one. Sizes never follow links (a link counts its own length). Removing a backup folder
// that is a symbolic link removes the link alone: nothing outside the data folder is followed.
//
// File-system work only: no database lock, no transfer permit. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"

namespace vortell::retention {

std::vector<std::filesystem::path> backup_dirs(const std::filesystem::path& data_dir);
std::uint64_t dir_size(const std::filesystem::path& dir);

struct BackupsSummary {
    std::uint64_t bytes = 0;
    std::uint32_t count = 0;
};
BackupsSummary backups_info(const std::filesystem::path& data_dir);

// Removes every backup folder; the first that cannot be removed fails with code io and leaves
// the rest in place.
Result<std::uint32_t> delete_backups(const std::filesystem::path& data_dir);

// Removes the backup folders last changed before `now - max_age`; failures are skipped (the next
// pass tries again). Gives the number removed.
std::uint32_t remove_old_backups(const std::filesystem::path& data_dir, std::filesystem::file_time_type now,
                                 std::chrono::hours max_age = std::chrono::hours(24 * 30));

}  // namespace vortell::retention
