// The system's stored texts in the rows a backup brings, made what this version writes.
#include "db/stored_texts.h"
#include "transfer/load.h"

namespace vortell::transfer {

void bound_stored_texts(Bundle& b) {
    for (const auto& place : db::stored_texts::PLACES) {
        const auto table = b.tables.find(std::string(place.table));
        if (table == b.tables.end()) continue;
        for (Row& row : table->second) {
            if (!row.is_object()) continue;
            const auto value = row.find(place.column);
            if (value == row.end() || !value->is_string()) continue;
            if (!place.only_role.empty() && text_of(row, "role") != place.only_role) continue;
            if (auto kept = db::stored_texts::bounded(place, value->get_ref<const std::string&>())) *value = std::move(*kept);
        }
    }
}

}  // namespace vortell::transfer
