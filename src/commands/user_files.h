// Files the user names for the application to write (an export's target, from a save dialog).
//
// They go exactly where the user chose and nowhere else: a path that is not absolute is refused
// (it would land in whatever folder the process happens to run in), and a link is judged by the
// file it leads to: saving over a link to a file of the user's updates that file and keeps the
// link, a link to a device, a file of /proc or a pipe is refused (`regular_file::file_to_write`);
// nothing but a regular file is ever replaced. What is written is readable by its owner only (0600): a call
// list holds callers' numbers, a backup the whole configuration. An export is whole or absent:
// it is written beside the chosen file and renamed over it once complete
// (`regular_file::Replacement`), so a full disk or any other failure leaves nothing new under the
// chosen name and a file already there as it was.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/regular_file.h"

namespace vortell::commands {

// The path the user chose, given in the page's form of a path (core/path_text.h), or
// invalid_input ("Choose where to save the file: “{}” isn't a full path.") when it is empty or
// relative.
Result<std::filesystem::path> chosen_path(std::string_view path);

// The new file that will replace the chosen one (or the file a link there leads to), written
// beside it (a temporary file of its own, 0600, see `regular_file::Replacement`). A pipe, a device, a socket or a
// folder at the path is refused at once ("“x” isn't a file.", invalid_input) and left as it is,
// and so is a folder of /proc, /sys or /dev; any other failure is an `io` error with the system's
// reason. Nothing at the path, nor any other file of the user's, is touched before the commit.
Result<regular_file::Replacement> replace_chosen(const std::filesystem::path& path);
// Puts it in place of the chosen file; on failure (`io` with the system's reason, or "isn't a
// file" for something put there meanwhile) the part is gone and the chosen file untouched.
Result<void> commit_chosen(regular_file::Replacement& file);

}  // namespace vortell::commands
