// Writing a loaded backup into this computer, in this order:
//   1. the file's identifiers are checked (those that name files must be plain names);
//   2. the room for a safety copy of the database is looked at (`begin_safety_copy`: refused
//      before anything is written when the data disk lacks it) and its folder made, empty
//      ("backup-<local time>[-n]", 0700);
//   3. the tool servers and documents here are read (their ids, for the caller and step 6);
//   4. the journal (transfer/journal.h) names the safety copy's folder and every file move the
//      import will owe;
//   5. the safety copy ("vortell.sqlite", 0600) is taken with VACUUM INTO (`make_safety_copy`);
//   6. every table and setting is written in one transaction (`write_all`), the identifiers
//      checked again inside it before the first row, with the journal's mark. A call the file
//      holds in progress is ended as a call of an earlier run is at start (db::calls::close_stale:
//      the same error and end reason); one in progress here under the same id keeps its row and
//      its turns, the file's copy is not taken;
//   7. after the commit, the file's secrets go into the vault (one write: all of them or none).
//      Never before: a crash or a failed transaction then cannot leave the file's keys in place
//      of this computer's without the import. A failed write becomes a "key" to-do per account;
//   8. the journal's moves: the staged documents and recordings into place (a failure becomes a
//      to-do), and in replace mode the files of documents that the file lacks into the safety
//      copy; then the mark and the journal go. A crash anywhere in 4-8 is finished (after the
//      commit) or undone (before it) by the next start's `recover_import`.
// An import that did not happen leaves no safety copy: one that fails anywhere in 2-6 removes
// what it made of the copy (the copy, its part, its folder once empty) and then its journal, and
// the recovery of an import a kill cut short before its commit does the same; so "nothing was
// changed" holds for the data disk's room too. The copy of an import that committed stays.
// Blocking; runs on the blocking pool under the transfer commands' permit.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Called with "journal", "safety_copy", "committed", "keys", "first_file" (one file moved, the
// others not yet) and "files" as each step ends: a test stops the
// process there to show what a crash between the steps leaves. Empty in the application.
using StepHook = std::function<void(std::string_view step)>;

Result<Applied> apply(db::Db& db, const secrets::Secrets& vault, const Folders& folders, const LocalModels& models,
                      const Loaded& loaded, const ImportOptions& options, const StepHook& test_after_step = {});

// An import's safety copy: its folder directly in the data folder, and that folder's identity.
struct SafetyCopy {
    std::filesystem::path dir;
    std::uint64_t folder_id = 0;  // its inode: what tells the folder the import made from any other of its name
};
inline constexpr std::string_view kSafetyCopyFile = "vortell.sqlite";
inline constexpr std::string_view kSafetyCopyPart = "vortell.sqlite.part";

// The room for the copy, then its folder. The copy is made only where the data disk has room for
// the database's used pages with the room a full disk keeps free (db/room.h) to spare, so that it
// never leaves the disk full: otherwise it is refused (io, both figures named) before anything
// is written. Then the folder is made, empty (0700), under the first free name: it is made here,
// never one that was there.
Result<SafetyCopy> begin_safety_copy(db::Db& db, const std::filesystem::path& data_dir);
// The copy itself, once the import's journal names its folder: written under a part's name
// (`kSafetyCopyPart`) and given its own once whole, refused (what it wrote is `remove_safety_copy`'s
// to take back) when it fails or leaves the data disk under its mark all the same (another
// program wrote meanwhile).
Result<void> make_safety_copy(db::Db& db, const SafetyCopy& copy, const std::filesystem::path& data_dir);
// Takes back the safety copy of an import that did not happen: in the folder `name` directly in
// the data folder, only when it is the folder the import made (`folder_id`; never through a link),
// its copy and its part (regular files only), then the folder once empty; anything else in it
// stays, with the folder. Whether the folder went.
bool remove_safety_copy(const std::filesystem::path& data_dir, std::string_view name, std::uint64_t folder_id);
// Removes, from each backup folder directly in the data folder (never through a link), the part
// of a safety copy a killed run left, and the folder when nothing else is in it (also a folder a
// kill left empty before its journal named it). The number of folders removed.
std::size_t remove_unfinished_safety_copies(const std::filesystem::path& data_dir);

// The body of the import transaction (REQUIRES: inside `Db::tx`).
Result<void> write_all(db::Conn& c, const Loaded& loaded, const ImportOptions& options, const Folders& folders,
                       const std::set<std::string>& staged);

// The first identifier of the file that cannot be used in a path, as (table, id).
std::optional<std::pair<std::string, std::string>> bad_id(const Bundle& b);

std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vortell::transfer
