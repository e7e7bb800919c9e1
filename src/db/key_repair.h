// The start-up repair of damaged keys and references.
//
// Such a value came from a database tool or an old backup. A row whose key is not text this
// program can name (a BLOB, text that is not UTF-8, empty, NULL) is listed as "" (or with U+FFFD),
// but no command finds it by that name, so it could be neither opened nor deleted; a reference
// stored as a BLOB names its row by the same bytes, but no statement finds it by them, so a call
// showed none of its turns and its deletion left them in the file.
//
//   keys      Every table whose rows are named by a text id (agents, calls, numbers, SIP
//             accounts, tool servers, folders, documents, their versions and access rules) and
//             the settings. A damaged key whose bytes are a text no other row holds (a BLOB of
//             the id's own bytes, as a shell leaves it) is set back to that text: every reference
//             to it, the ones inside JSON and the keyring's names included, finds it again. Any
//             other damaged id gets a fresh one, made as the stores make theirs; a document's only
//             when its text is a plain name, as its stored file's name must be. A setting whose
//             key cannot be set back is left as it is (its value is read as absent) and logged.
//   moves     Every row that points to a key that changed moves with it: the rows holding the
//             exact stored value, then those holding the same bytes as another type (a shell that
//             damaged the parent alone) and naming no other row. A move that would clash with a
//             row already there (the same call and turn index) is not made.
//   references  Then, for every reference of every table (the schema's foreign keys, plus the
//             after-call runs' agent and the after-call steps' tool server, which the schema keeps
//             without one: they outlive their row), a BLOB whose bytes name an existing row is set
//             back to that row's id. A reference of a foreign key that names no row is left as it
//             is (it may be the only copy of what it held) and each table's such references are
//             named once in the log.
//
// Cost: one pass over each table's keys and one over each reference's column (by its index
// where it has one: the damaged values are found by their type, never by comparing each row with
// each damaged key); the moves go through a temporary table of old and new keys, indexed on both.
// A start with no damage reads the keys and the references' columns and writes nothing.
//
// Everything runs in one transaction, with foreign keys off while it runs (a parent's id and its
// children's cannot change in one statement); on failure nothing has changed.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::db {

struct KeyRepair {
    std::uint64_t keys_restored = 0;       // damaged keys set back to the text of their bytes
    std::uint64_t keys_renewed = 0;        // damaged ids given a fresh one
    std::uint64_t references_moved = 0;    // references that followed a key that changed
    std::uint64_t references_restored = 0; // damaged references set back to the row they name
    std::uint64_t dangling = 0;            // references of a foreign key naming no row, left
    std::uint64_t settings_unreadable = 0; // settings whose damaged key is left as it is
};

// Runs outside any transaction (it opens its own), before anything else reads the rows.
Result<KeyRepair> repair_damaged_keys(Conn& conn);

}  // namespace vortell::db
