// The recording files of deleted calls, removed once the deleting transaction committed.
//
// The paths come from stored values (a backup import or an older version may have written
// anything there), so a path is only a hint: the file removed is always a regular file whose
// canonical path lies inside the canonical recordings folder, and the default "<id>.wav" is only
// formed from ids of the call-id form (`db::calls::is_call_id`), so no id can name a path of its
// own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/calls.h"

namespace vortell::retention {

struct RemovedFiles {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;  // what the removed files held
};

// Candidates are the stored paths (relative ones taken inside the folder), then "<id>.wav" for
// each deleted id of the call-id form. Only a regular file whose canonical path lies inside the
// canonical recordings folder is removed; anything else is left with a warning in the log.
// `progress(done, total)` follows every 50th candidate and the last. Never fails.
RemovedFiles remove_recordings(const std::filesystem::path& recordings_dir, const db::calls::Deleted& deleted,
                               const std::function<void(std::uint64_t, std::uint64_t)>& progress = {});

// A call and its stored recording path, as a deletion's preview lists them.
using CallRecording = std::pair<std::string, std::optional<std::string>>;

struct FoundRecordings {
    std::uint64_t calls = 0;  // calls with at least one file the deletion would remove
    std::uint64_t bytes = 0;  // what all those files hold, each file counted once
};

// What `remove_recordings` would remove for these calls, by the same rules (every candidate of
// each call, only regular files inside the canonical folder), removing nothing.
FoundRecordings find_recordings(const std::filesystem::path& recordings_dir, const std::vector<CallRecording>& calls);

}  // namespace vortell::retention
