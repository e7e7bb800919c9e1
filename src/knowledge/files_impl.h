// The files of the documents folder: private (folders 0700, files 0600) and never seen half
// written. A document file is written to a part file beside it, flushed to the disk, then renamed
// over the old one (`regular_file::Replacement`), so a crash or a full disk leaves either the old
// file or the new one, never a mixture, and a failed write leaves no part behind; what a crash
// leaves goes at the next start (`remove_leftovers`).
// Private to the knowledge area.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace vortell::knowledge::files {

// Creates `dir` and its missing parents, each made here with mode 0700 (existing ones are left
// as they are). Errors: `io` with the system's description.
Result<void> make_private_dir(const std::filesystem::path& dir);

// Writes `bytes` in place of `path` (mode 0600), flushed to the disk. Errors: `io`; the old file,
// if any, is then untouched and no part file is left. `data_folder`: the data folder, whose disk
// keeps its room.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          const std::filesystem::path& data_folder);

// Removes the part files a stopped run left in `dir`: the `regular_file::Replacement` parts, and
// the "<name>.part" files that earlier versions wrote there. Only before anything in the folder is
// written again. The number removed.
std::size_t remove_leftovers(const std::filesystem::path& dir);

enum class Copied { whole, too_long };

// The same with the content of `source` (followed if it is a symbolic link), streamed, and at most
// `limit` bytes of it: a source that reads on past them (a file in /proc that reports a small
// size, a file still growing) gives `too_long`, with nothing stored and no part left. Errors:
// `io` (a full disk among them; a source that brought nothing for `regular_file::stall_limit`),
// "isn't a file" for a source that stopped being a regular file, or the kernel file's error for
// one that leads into /proc, /sys or /dev by now.
Result<Copied> copy_atomic(const std::filesystem::path& source, const std::filesystem::path& path, std::uint64_t limit,
                           const std::filesystem::path& data_folder);

}  // namespace vortell::knowledge::files
