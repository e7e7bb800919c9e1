// The ordered schema migrations. A file's user_version is the number of migrations it has
// received; migration N (counted from 1) takes it from N-1 to N. Each runs in its own
// transaction with foreign keys off (tables are rebuilt by create-copy-drop-rename), so a failed
// step leaves the file at the version before it and the next open tries it again.
//
// The SQL texts hold only schema and data statements; they rely on the SQL functions of
// db/functions.h (`caller_key` in 0013, `legacy_language_profiles` in 0022) being registered.
// What SQL cannot say (0025 and 0026 read each stored text) is a step of the program's, run after
// the SQL in the same transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::db {

struct Migration {
    std::string_view name;  // "0001_init"
    std::string_view sql;
    Result<void> (*then)(Conn&) = nullptr;  // runs after `sql`, inside its transaction
};

// All migrations, in order; MIGRATIONS.size() is the current schema version.
extern const std::span<const Migration> MIGRATIONS;

// Brings the connection up to min(target, MIGRATIONS.size()). A file already at or above that
// version (also one a newer program wrote) is left alone: nothing runs and nothing is checked.
// After running anything, the foreign keys are checked: violations fail with code db ("The
// migration left {} invalid references.").
// `for_room`, when given, tells whether a failure was the file system's lack of room (read on the
// failing statement, before its rollback): such a step passes once the disk has room, which the
// database handle waits for (db/db.h).
Result<void> migrate_to(Conn& conn, std::uint32_t target, bool* for_room = nullptr);

// The same over an explicit list (tests exercise failure paths with their own lists).
Result<void> run_migrations(Conn& conn, std::span<const Migration> list, std::uint32_t target,
                            bool* for_room = nullptr);

// A private in-memory database (no pragmas of the shared handle) with the SQL functions
// registered and the schema of `version`; the backup import fills it and migrates it further.
Result<Conn> open_at_version(std::uint32_t version);

}  // namespace vortell::db
