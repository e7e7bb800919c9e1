// The start-up repair of damaged keys: a call or an agent whose id is not text this program can
// name (a BLOB, text that is not UTF-8, empty, NULL) gets a fresh id, and every row that points
// to it moves with it.
//
// Such a row came from a database tool or an old backup. The lists name it ("" or with U+FFFD),
// but no command finds it by that name, so it could be neither opened nor deleted. Giving it a
// new id, made the way the stores make theirs (db/calls.cpp, commands/agents.cpp), is the only
// repair that needs no guess about what the damaged bytes meant.
//
// The rows that point to a call or an agent are found from the schema's foreign keys, plus the
// after-call runs' agent_id, which the schema keeps without one. A pointing row matches by the
// exact stored value; one whose value is the same bytes stored as another type (a shell that
// damaged only the parent) follows too, unless another call or agent holds that value.
// Memory notes quote call ids inside their JSON and keep what they quote: a damaged id never read
// as the text a note could hold.
//
// Everything runs in one transaction, with foreign keys off while it runs (a parent's id and its
// children's cannot change in one statement); on failure nothing has changed.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::db {

struct KeyRepair {
    std::uint64_t calls = 0;
    std::uint64_t agents = 0;
};

// Runs outside any transaction (it opens its own), before anything else reads the calls.
Result<KeyRepair> repair_damaged_keys(Conn& conn);

}  // namespace vortell::db
