// The user's own install folder and the swap to a new version.
//
//   <data>/app/1.3.0/vortell ...     one folder per unpacked version
//   <data>/app/1.4.0/vortell ...
//   <data>/app/current -> 1.4.0      the launcher and the login item start current/vortell
//
// A package is a .tar.gz of the application's folder (its entries at the archive's root, "./"
// allowed). It is unpacked into a private folder made with mkdtemp beside the versions, checked
// (a regular, executable "vortell" at its root), renamed to its version, and made current by
// renaming a new symbolic link over "current": the rename is atomic, so a crash leaves either the
// old or the new version current, never a half of one. Nothing here asks for privileges: a
// system-wide install (a distribution package) is its package manager's to update.
//
// Unpacking refuses absolute paths, "..", hard links, devices and FIFOs, and symbolic links whose
// target is absolute or climbs out with ".."; modes keep only the permission bits 0755.
// Blocking; runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace vortell::update {

inline constexpr std::string_view kProgramName = "vortell";

// Whether a file of `bytes` may be written into `folder` (the room the disk must keep); its error
// refuses the write. Safe on the blocking pool.
using RoomForFile = std::function<Result<void>(const std::filesystem::path& folder, std::uint64_t bytes)>;

struct InstallFolder {
    std::filesystem::path root;  // <data>/app

    std::filesystem::path current() const { return root / "current"; }
    std::filesystem::path launcher() const { return current() / std::string(kProgramName); }

    // Whether `exe` (the running program, symbolic links resolved) lies inside a version folder
    // of this install: only then does the application update itself.
    bool runs(const std::filesystem::path& exe) const;
};

// Unpacks `package` (gzip-compressed tar bytes) as version `version` and makes it current.
// Returns the new version's folder. Errors: `corrupt_file` (not a tar.gz, a refused entry, no
// program), `io`, or what `room_for_file` (when given) says of a file before it is unpacked, by the
// size its entry gives. On failure the current version is left as it was and the partial folder
// removed.
Result<std::filesystem::path> install_package(const InstallFolder& folder, std::string_view version,
                                              std::string_view package, const RoomForFile& room_for_file = {});

// Removes version folders other than the current one and `keep` (the running one). Best effort.
void remove_old_versions(const InstallFolder& folder, const std::filesystem::path& keep);

}  // namespace vortell::update
