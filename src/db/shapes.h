// What this version writes in each column that a reader parses: the JSON columns with the record
// each holds, and the enumerations with their texts. The table below is the one list of them:
//
// - the stores read these columns through db/cells.h, which reads a value that does not fit as
//   absent — NULL where the column takes NULL, else `absent` (an empty list or object, the
//   record's defaults, or the named fallback of an enumeration, chosen so that a damaged row
//   does nothing on its own: a call that is not live, an agent that is paused, a number or a
//   SIP account that reaches no carrier, a run that never starts again, privacy rules that keep
//   nothing personal and delete nothing);
// - an import checks each row of a backup against it and writes that same value in place of a
//   damaged one (transfer/load.h), so the database holds what a read would have shown; an
//   export does the same, so no backup carries damage on.
//
// `fits` is what a reader accepts: the text parses and reads as the record (undeclared members
// skipped, the last of a repeated key counting), or is exactly one of the enumeration's texts.
// Text is UTF-8 by the time a check sees it (a store's reader replaces ill-formed bytes first;
// a backup's reader refuses them, core/json.h).
//
// Columns of the areas above this one (tool servers, SIP accounts, after-call runs) are checked
// for the JSON kind their readers need (an object, an array) and their enumeration texts; those
// readers read a value of the right kind that does not make their record as absent themselves.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/agent_privacy.h"

namespace vortell::db::shapes {

struct Column {
    std::string_view table;
    std::string_view column;
    // Whether the stored text is what this version writes there.
    bool (*fits)(std::string_view text);
    // What the column holds in place of a value that does not fit; none is NULL.
    std::optional<std::string> (*absent)();
};
extern const std::span<const Column> COLUMNS;

// The key columns of a table, which a row cannot be taken without: a text id, or the texts and
// integers of a composite key. Empty for a table without one.
std::span<const std::string_view> key_columns(std::string_view table);

// The privacy rules an agent has when its stored ones do not read (see above).
models::AgentPrivacy unread_privacy();

}  // namespace vortell::db::shapes
