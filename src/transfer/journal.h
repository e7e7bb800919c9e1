// The import's journal: what makes an import whole or absent across a crash at any moment.
//
// The database takes the file's rows in one transaction, but the documents' and recordings'
// files can only be moved into place around it. Without a record of the moves owed, a crash
// after the commit leaves documents that have no file, and staged files nobody owns.
//
//   before the commit  `write_journal`: "import-journal.json" in the data folder names the staging
//                      folder, the safety copy's folder (made, still empty, with its identity) and
//                      every move (a staged file to its place; in replace mode, a file of a
//                      document the backup lacks to the safety copy). Written to a temporary name,
//                      flushed and renamed, so it exists whole or not at all; written before the
//                      copy is made, so no copy exists that no journal names.
//   in the commit      `mark_committed` stores the journal's id under the local setting
//                      "transfer.import_journal", inside the import's own transaction: the moves
//                      are owed exactly when the rows they belong to have committed.
//   after the commit   the file's keys go into the vault; once they are there the journal is
//                      written again without their names (`keys_delivered`). Then `finish_journal`:
//                      the moves (each one is done once its source is gone, so running them twice
//                      is harmless), then the journal deleted, then the setting cleared (in this
//                      order: a journal left without its mark would read as an import that never
//                      committed, whose safety copy the next start takes back).
//   at start-up        `recover_import`, before anything reads the documents: a journal whose id the
//                      database holds is finished; any other journal is dropped (its import never
//                      committed, the old state stands) with the safety copy it names, which goes
//                      as an import that fails takes it back (transfer/apply.h `remove_safety_copy`:
//                      only the folder of that identity, only the copy's files). A journal of an
//                      earlier version names no identity: its copy stays. Every staging folder is deleted either way:
//                      a pending import lives in memory only and did not survive the restart.
//                      The keys a finished journal still names never reached the vault (nor will
//                      they: the journal holds no key): they and the files that could not be put
//                      in place are kept as the interrupted import's to-dos (transfer/interrupted.h)
//                      until the user has seen them. What the recovery writes in the database (the
//                      to-dos, the mark cleared) is one work of the start that a full disk or a
//                      waiting upgrade makes wait (db/db.h `when_room`): the files are moved at once,
//                      the to-dos kept, the journal deleted and the mark cleared once there is room,
//                      with no restart (a kill meanwhile leaves the journal for the next start).
//
// The journal names files only relative to the folders handed in (a name with ".." or an absolute
// path is refused, at writing and at recovery), so an edited journal moves nothing outside them.
// Blocking; the caller holds the data folder (the transfer permit, or start-up under the lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "transfer/export.h"

namespace vortell::transfer {

inline constexpr std::string_view JOURNAL_FILE = "import-journal.json";
inline constexpr std::string_view STAGING_DIR = "import-staging";
inline constexpr std::string_view JOURNAL_SETTING = "transfer.import_journal";

struct Journal {
    std::string id;                    // random; the same text is stored in the database at commit
    std::string staging;               // the staging folder's name (inside STAGING_DIR in the application)
    std::string backup;                // the safety copy's folder name in the data folder
    std::vector<std::string> place;    // "documents/<f>" or "recordings/<f>", staged -> its folder
    std::vector<std::string> retire;   // "<f>" of the documents folder -> the safety copy's "documents"
    // The vault accounts the file brings ("provider:openai"; names only, never a key), owed from
    // the commit until the vault has taken them. Absent in a journal of an earlier version.
    std::vector<std::string> keys;
    // The safety copy's folder's identity (its inode; the folder is made before the journal is
    // written). Absent in a journal of an earlier version, whose copy was made before it.
    std::optional<std::uint64_t> backup_folder;
};

// A new journal id (random hex).
std::string new_journal_id();

// Writes the journal durably. Refuses names that leave their folder.
Result<void> write_journal(const Folders& folders, const Journal& j);

// REQUIRES: inside the import's `Db::tx`.
Result<void> mark_committed(db::Conn& c, const Journal& j);

// Whether the database holds the journal's mark: its import committed. What the recovery goes by,
// and what an import whose transaction reported a failure asks before it takes anything back.
Result<bool> committed(db::Db& db, const Journal& j);

// The vault has taken the file's keys: the journal is written again without their names, so a
// crash from here on owes none. `j.keys` is emptied.
Result<void> keys_delivered(const Folders& folders, Journal& j);

struct Moved {
    std::string name;       // as the journal names it
    bool placed = false;    // a staged file put in place; false: a replaced document's file retired
    std::error_code error;  // empty: done
};

// The moves of a committed journal, then the journal deleted and the mark cleared. `test_after_first`
// is called once the first file is in place (a test stops the process there). Each failed move is
// reported in the result; the rest still run.
// `staged` is the staging folder the journal's `staging` names.
Result<std::vector<Moved>> finish_journal(db::Db& db, const Folders& folders, const std::filesystem::path& staged,
                                          const Journal& j,
                                          const std::function<void()>& test_after_first = {});

// Deletes the journal file (an import whose transaction failed).
void drop_journal(const Folders& folders);

struct Recovered {
    bool finished = false;      // a committed import's moves were completed
    std::size_t moved = 0;      // files put in place (or into the safety copy) now
    std::size_t failed = 0;     // moves that failed (logged)
    bool dropped = false;       // an uncommitted import's journal was dropped
    bool copy_removed = false;  // and with it the safety copy it had made
    std::vector<std::string> keys_owed;  // the file's accounts whose keys never reached the vault
};

// At start-up, before anything reads the documents or recordings.
Result<Recovered> recover_import(db::Db& db, const Folders& folders);

}  // namespace vortell::transfer
