// The list of the part files (`regular_file::Replacement`) being written into the user's own
// folders, so that a run killed in the middle of a backup or a call list leaves no part behind
// after the next start. The application's own folders are swept by name instead
// (`regular_file::remove_parts`); a user's folder never is: only a part this list names is removed
// there, so no file of the user's, whatever its name, is ever touched.
//
// The list is a small owner-only file in the data folder: each part's full path, NUL-terminated
// (a path holds any byte but NUL). It is rewritten whole (beside it, flushed, renamed over it)
// before a part is created and after it is renamed or removed, so a crash at any point leaves the
// old list or the new one. At most `kMaxEntries` parts are listed at a time; a part that finds the
// list full is written unlisted, as it was before the list existed.
//
// Safe on any thread; each call writes the small file once under one lock.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vortell::part_journal {

constexpr std::size_t kMaxEntries = 64;
// A list larger than this is not ours (or damaged), and is ignored whole.
constexpr std::size_t kMaxBytes = kMaxEntries * 4200;

// Starts the list at `path` (one per data folder, once, before any part is remembered): removes
// each part the list of a stopped run names, only when it is still a regular file (looked at
// without following a link) whose name is a part's, then empties the list. A list that is damaged
// or too large is ignored, with one log line. The number of parts removed.
std::size_t start(const std::filesystem::path& path);

// Lists `part` (a full path); false when it could not be listed (no list started, the list full,
// the write failed): the part is then written unlisted.
bool remember(const std::filesystem::path& part);
// Drops `part` from the list, once it is renamed or removed.
void forget(const std::filesystem::path& part);

// Ends the list (tests only): later `remember` calls list nothing.
void test_stop();

}  // namespace vortell::part_journal
