// The files of the documents folder: private (folders 0700, files 0600) and never seen half
// written. A document file is written to "<name>.part" beside it, flushed to the disk, then
// renamed over the old one, so a crash or a full disk leaves either the old file or the new one,
// never a mixture. Private to the knowledge area.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace vortell::knowledge::files {

// Creates `dir` and its missing parents, each made here with mode 0700 (existing ones are left
// as they are). Errors: `io` with the system's description.
Result<void> make_private_dir(const std::filesystem::path& dir);

// "<path>.part": the temporary name a file is written under.
std::filesystem::path part_path(const std::filesystem::path& path);

// Writes `bytes` to the part file (mode 0600), flushes it, renames it to `path` and flushes the
// folder. Errors: `io`; a part file may be left behind (the next write replaces it).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same with the content of `source` (followed if it is a symbolic link), streamed.
Result<void> copy_atomic(const std::filesystem::path& source, const std::filesystem::path& path);

}  // namespace vortell::knowledge::files
