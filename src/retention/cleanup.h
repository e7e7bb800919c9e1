// What a deletion of calls leaves behind, removed once the deleting transaction committed: the
// recording files, the log lines that name the deleted calls, the database's freed pages. Every
// deletion of calls in the program (the history commands, the discarding of test calls, the
// retention pass) ends with `after_delete`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/calls.h"
#include "db/db.h"
#include "retention/recordings.h"

namespace vortell::retention {

struct Folders {
    std::filesystem::path recordings_dir;
    std::filesystem::path logs_dir;
};

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Removes the deleted calls' recording files (`remove_recordings`), scrubs the log files of their
// ids, then gives the freed pages back. Never fails: each failure is logged and the next item
// taken. Nothing happens when no call was deleted.
RemovedFiles after_delete(db::Db& db, const Folders& folders, const db::calls::Deleted& deleted,
                          const Progress& progress = {});

// Drops, from every "*.log" file directly in the folder, each line in which a run of ASCII
// letters and digits is exactly one of the ids (so "ab12cd34:" matches, "ab12cd345" does not).
// A file that loses a line is rewritten beside itself while the logger goes on, then swapped in
// (what was logged since joins it) while the log outputs are held (`log::while_outputs_held`):
// other threads' lines wait only for the swap, and none is lost, cut or doubled. Gives the number
// of lines dropped.
std::uint64_t scrub_logs(const std::filesystem::path& logs_dir, const std::vector<std::string>& ids);

// Removes every regular file directly in the recordings folder that no call row names (neither
// as "<id>.wav" nor by the file name of its stored recording path); folders and symbolic links
// stay. Used when the whole history is deleted. Failures are skipped silently.
RemovedFiles sweep_orphan_recordings(db::Db& db, const std::filesystem::path& recordings_dir);

}  // namespace vortell::retention
