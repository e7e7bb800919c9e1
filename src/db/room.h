// The room a file the application writes leaves on the data disk.
//
// The data disk reads full once it has less than `kFullBelow` free (db.h): a start that finds so
// little refuses every write and keeps the telephony off until the owner makes room. A file that
// took the disk below that mark would do that to the next start, however well the run that wrote
// it went on (it writes on the reserve's room). So every file the application writes on the disk
// of its data folder, for itself (the import's safety copy and its staged files, a document's
// stored copy, a model) or at the owner's word (a backup, a call list), leaves that room free:
//
//   before writing  `room_for_file(folder, bytes, data_folder)`: the room the file needs in
//                   `folder` is its size, and `kFullBelow` more when `folder` is on the data
//                   folder's disk; less free is refused (`io`, "Not enough free space: 10.5 MB
//                   needed, 9.9 MB free.") before a byte is written. On any other disk (an export to
//                   a USB stick) the file alone must fit.
//   after writing   where the size was not known before (a streamed export: checked first with
//                   what was known, its lower bound), `room_after_file(folder, written, data_folder)`
//                   once its bytes are all written and before the file takes its name: a file that
//                   left the data disk under the mark (it wrote more than was known, another
//                   program wrote meanwhile) is refused with the same error, naming its room and
//                   the room there was with it unwritten; its writer drops it (a part beside its
//                   name, so no half file is left and nothing at the name changes).
//
// A folder is on the data disk when its file system is the data folder's (the `st_dev` of both,
// links followed); one that can't be looked at counts as on it (the stricter rule: a write there
// then fails for its own reason). The room is what this process may write (`db::free_room`); one
// the system can't tell is not refused here (the write then fails for its own reason).
//
// Not asked: the files of a few KiB written whole that the application keeps for itself (markers,
// configurations, the import's journal), which take less than one write of the database's own
// log, and what the database handle keeps its own room for (its files, the reserve, the calls'
// records and recordings, which give way on a full disk).
//
// Safe on any thread; each call looks at the file system (stat, statvfs) and holds nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/error.h"

namespace vortell::db {

// Whether `folder` is on the disk of `data_folder` (see above).
bool on_data_disk(const std::filesystem::path& folder, const std::filesystem::path& data_folder);

// The room a file of `bytes` needs in `folder` [bytes]: its size, and kFullBelow more on the data disk.
std::uint64_t room_needed(const std::filesystem::path& folder, std::uint64_t bytes,
                          const std::filesystem::path& data_folder);

// A refusal: the room the file needs and the room there is [bytes], for the writer's log line.
struct NoRoom {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    // io, "Not enough free space: {needed} needed, {free} free." in the interface language, the
    // sizes in MB with one decimal in its form.
    AppError error() const;
};

// Before a file of `bytes` is written into `folder`: refused when the disk has less free than
// `room_needed`.
std::expected<void, NoRoom> room_for_file(const std::filesystem::path& folder, std::uint64_t bytes,
                                          const std::filesystem::path& data_folder);

// Once a file of `written` bytes is written into `folder` (still under a name of its own): refused
// when it left the data disk with less than kFullBelow free, naming the room it needs and the
// room there was without it. Never on another disk (there the write itself failed, had the file
// not fit).
std::expected<void, NoRoom> room_after_file(const std::filesystem::path& folder, std::uint64_t written,
                                            const std::filesystem::path& data_folder);

}  // namespace vortell::db
