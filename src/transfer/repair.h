// The rows of a backup checked as this version's writers check their own, before anything reads
// or writes them: every import runs it on the file's rows (transfer/load.h), every export on the
// rows it carries (transfer/export.h), whatever version, tool or damage made them.
//
//   a JSON column that does not parse or read as its record, an enumeration text that names no
//   value
//       repaired: the value becomes what this version reads from it (db/shapes.h), so the
//       database holds exactly what the screens would have shown of the row;
//   a value of another kind than its column's (a BLOB or a list where a text belongs, a text
//   where a number does, NULL where the column takes none)
//       repaired: NULL, or the column's default (an empty text, 0) where it takes no NULL;
//   a text longer than the system keeps (db/text_bounds.h), an agent name as `agent_create`
//   would not take it
//       shortened (trimmed and cut; a blank name gets one);
//   a row without its key (an id that is not a text, a run's number that is not a number)
//       left out: nothing could name, replace or delete it;
//   a row's place among its call's, run's or document's rows ("idx") that is not a number from 0
//       within 32 bits (a turn's order stored as a text)
//       repaired: the row takes the next free place of its call, after the others, so a
//       transcript keeps every line;
//   a call stored in progress ("live")
//       ended by the import as a call of an earlier run is at start (transfer/apply.h);
//   a reference to a row the file lacks (a call of an agent deleted with the checks of the schema
//   off, as the sqlite3 shell leaves them)
//       what deleting that row would have done: the reference becomes NULL where the schema sets
//       it so (the call keeps its agent's name), the row is left out where it goes with the row
//       it belongs to (a transcript line of a call the file lacks);
//   a key that several rows of one table share
//       the last one is taken, as before; the preview says so;
//   a setting whose value is not JSON
//       left out: the setting keeps this computer's value;
//   a setting of the record (models/settings.h) whose value does not read as its field
//       repaired: the value this version reads from it (db/settings.h: a privacy setting its
//       safe value).
//   a setting's text longer than the system keeps (an address, a device's name, a rate's model)
//       shortened, as migration 28 shortens one (db/text_bounds.h).
//
// The whole file is refused only when it is no bundle at all (transfer/bundle.h): one damaged row
// never costs the others. The preview names each repaired or left-out row (`notes`), so nothing
// is taken silently. Text is UTF-8 here already: the bundle's reader refuses anything else.
#pragma once

#include <string>
#include <vector>

#include "transfer/bundle.h"

namespace vortell::transfer {

// What the check did to one row.
struct Repair {
    std::string table;
    std::string label;                   // how the preview names the row (a call's id, a name)
    std::vector<std::string> damaged;    // the columns whose values were replaced
    std::vector<std::string> shortened;  // the columns whose texts were cut to their bounds
    bool left_out = false;               // the row is not taken
    std::size_t position = 0;            // left out: its place in the file's table, from 1
    std::vector<std::string> unlinked;   // the references to rows the file lacks, made NULL
    std::vector<std::string> orphaned;   // left out: the references whose rows the file lacks
    std::size_t copies = 0;              // more than 1: the rows of the file with this key
    std::string value;                   // a setting repaired: the JSON it is taken as
    std::size_t renumbered = 0;          // rows whose place ("idx") did not read, given new ones
    bool ended = false;                  // a call stored in progress, which the import ends

    bool operator==(const Repair&) const = default;
};

// Checks and repairs every row of the bundle in place; gives what it did, in table order. Every
// repair is logged.
std::vector<Repair> repair_rows(Bundle& b);

// The preview's sentences for the repairs, in the UI language, by kind (what is left out or reset
// first) and table: the first few rows of each by name, then how many more of that kind there
// are; every setting reset is named.
std::vector<std::string> repair_notes(const std::vector<Repair>& repairs);

}  // namespace vortell::transfer
