// Writing a loaded backup into this computer, in this order:
//   1. the file's identifiers are checked (those that name files must be plain names);
//   2. a safety copy of the database ("backup-<local time>[-n]/vortell.sqlite", folder 0700,
//      file 0600) is taken with VACUUM INTO, where the data disk has room for it;
//   3. the tool servers and documents here are read (their ids, for the caller and step 5);
//   4. the journal (transfer/journal.h) names every file move the import will owe;
//   5. every table and setting is written in one transaction (`write_all`), the identifiers
//      checked again inside it before the first row, with the journal's mark. A call the file
//      holds in progress is ended as a call of an earlier run is at start (db::calls::close_stale:
//      the same error and end reason); one in progress here under the same id keeps its row and
//      its turns, the file's copy is not taken;
//   6. after the commit, the file's secrets go into the vault (one write: all of them or none).
//      Never before: a crash or a failed transaction then cannot leave the file's keys in place
//      of this computer's without the import. A failed write becomes a "key" to-do per account;
//   7. the journal's moves: the staged documents and recordings into place (a failure becomes a
//      to-do), and in replace mode the files of documents that the file lacks into the safety
//      copy; then the mark and the journal go. A crash anywhere in 4-7 is finished (after the
//      commit) or undone (before it) by the next start's `recover_import`.
// Blocking; runs on the blocking pool under the transfer commands' permit.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "secrets/vault.h"
#include "transfer/export.h"
#include "transfer/load.h"

namespace vortell::transfer {

struct Applied {
    ImportResult result;
    std::vector<std::string> mcp_ids;  // the tool servers stored before the import
};

// Called with "safety_copy", "journal", "committed", "keys", "first_file" (one file moved, the
// others not yet) and "files" as each step ends: a test stops the
// process there to show what a crash between the steps leaves. Empty in the application.
using StepHook = std::function<void(std::string_view step)>;

Result<Applied> apply(db::Db& db, const secrets::Secrets& vault, const Folders& folders, const LocalModels& models,
                      const Loaded& loaded, const ImportOptions& options, const StepHook& test_after_step = {});

// The safety copy folder; created 0700 directly in the data folder. The copy is made only where
// the data disk has room for the database's used pages with the room a full disk keeps free
// (db::kFullBelow) to spare, so that it never leaves the disk full: otherwise it is refused (io,
// both figures named) before anything is written. It is written under a part's name
// (`kSafetyCopyPart`) and given its own once whole; one that fails anyway is removed with its
// folder, and one a kill left half-made goes at the next start (`remove_unfinished_safety_copies`).
Result<std::filesystem::path> safety_copy(db::Db& db, const std::filesystem::path& data_dir);
inline constexpr std::string_view kSafetyCopyPart = "vortell.sqlite.part";
// Removes, from each backup folder directly in the data folder (never through a link), the part
// of a safety copy a killed run left, and the folder when nothing else is in it. The number of
// folders removed.
std::size_t remove_unfinished_safety_copies(const std::filesystem::path& data_dir);

// The body of the import transaction (REQUIRES: inside `Db::tx`).
Result<void> write_all(db::Conn& c, const Loaded& loaded, const ImportOptions& options, const Folders& folders,
                       const std::set<std::string>& staged);

// The first identifier of the file that cannot be used in a path, as (table, id).
std::optional<std::pair<std::string, std::string>> bad_id(const Bundle& b);

std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vortell::transfer
