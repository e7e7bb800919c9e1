// Files the user names for the application to write (an export's target, from a save dialog).
//
// They go exactly where the user chose and nowhere else: a path that is not absolute is refused
// (it would land in whatever folder the process happens to run in), and the last component is
// never followed when it is a link; nothing but a regular file there is ever opened, emptied or
// replaced. What is written is readable by its owner only (0600): a call
// list holds callers' numbers, a backup the whole configuration.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/regular_file.h"

namespace vortell::commands {

// The path the user chose, or invalid_input ("Choose where to save the file: “{}” isn't a full
// path.") when it is empty or relative.
Result<std::filesystem::path> chosen_path(std::string_view path);

// Opens the chosen file for writing: created 0600, or emptied and narrowed to 0600 when it exists,
// never through a link. A pipe, a device, a socket or a folder at the path is refused at once
// ("“x” isn't a file.", invalid_input) and left as it is; any other failure is an `io` error with
// the system's reason.
Result<regular_file::OpenFile> open_chosen(const std::filesystem::path& path);

}  // namespace vortell::commands
