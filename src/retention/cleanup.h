// What a deletion of calls leaves behind, removed once its steps committed: the recording files
// (each step's as it commits: `StepFiles`), the log lines that name the deleted calls, the
// database's freed pages (`after_delete`). Every deletion of calls in the program (the history
// commands, the discarding of test calls, the retention pass) is made in steps with a `StepFiles`
// and ends with `after_delete`; recordings a kill left between a step and its files go at the next
// start (`sweep_orphan_recordings`).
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

// The recording files of a deletion in steps, removed step by step (`remove_recordings`), as each
// step commits: a deletion stopped part-way (the disk's room ran out, the owner quit) leaves no
// recording of a call it deleted. Handed to the steps as their `db::calls::OnStep`; the progress
// follows every candidate of the whole deletion (`StepMade::files`), its last event once
// `finish` is called. Not thread-safe: the steps call it one after another.
class StepFiles {
public:
    explicit StepFiles(std::filesystem::path recordings_dir, Progress progress = {});
    void operator()(const db::calls::StepMade& step);
    // The progress's last event (done equal to total), when it was not told yet.
    void finish();
    const RemovedFiles& removed() const { return removed_; }

private:
    std::filesystem::path recordings_dir_;
    Progress progress_;
    RemovedFiles removed_;
    std::uint64_t done_ = 0;   // the candidates handled by the steps before
    std::uint64_t total_ = 0;  // the whole deletion's candidates
    bool told_end_ = false;
};

// Once a deletion's steps are made: scrubs the log files of the deleted calls' ids, then gives
// the freed pages back. Never fails: each failure is logged and the next item taken. Nothing
// happens when no call was deleted.
void after_delete(db::Db& db, const Folders& folders, const db::calls::Deleted& deleted);

// Drops, from every "*.log" file directly in the folder, each line in which a run of ASCII
// letters and digits is exactly one of the ids (so "ab12cd34:" matches, "ab12cd345" does not).
// A file that loses a line is rewritten beside itself while the logger goes on, then swapped in
// (what was logged since joins it) while the log outputs are held (`log::while_outputs_held`):
// other threads' lines wait only for the swap, and none is lost, cut or doubled. Gives the number
// of lines dropped.
std::uint64_t scrub_logs(const std::filesystem::path& logs_dir, const std::vector<std::string>& ids);

// Removes every regular file directly in the recordings folder that no call row names (neither
// as "<id>.wav" nor by the file name of its stored recording path); folders, symbolic links and
// the parts of files being written stay. The folder is listed before the rows are read, and a
// call's row is stored before its recording is made (an import's rows are committed before its
// recordings are moved in), so a recording made meanwhile is never taken for an orphan. Used when
// the whole history is deleted, and at every start (what a kill left between a deletion's step and
// its files). Failures are skipped silently.
RemovedFiles sweep_orphan_recordings(db::Db& db, const std::filesystem::path& recordings_dir);

}  // namespace vortell::retention
