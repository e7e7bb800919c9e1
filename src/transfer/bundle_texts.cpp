// The system's stored texts in the rows a backup brings, made what this version writes.
#include "db/stored_texts.h"
#include "transfer/load.h"

namespace vortell::transfer {

namespace {

// Each value of the places `which` picks, made what `change` gives.
template <class Which, class Change>
void change_places(Bundle& b, Which&& which, Change&& change) {
    for (const auto& place : db::stored_texts::PLACES) {
        if (!which(place)) continue;
        const auto table = b.tables.find(std::string(place.table));
        if (table == b.tables.end()) continue;
        for (Row& row : table->second) {
            if (!row.is_object()) continue;
            const auto value = row.find(place.column);
            if (value == row.end() || !value->is_string()) continue;
            if (!place.only_role.empty() && text_of(row, "role") != place.only_role) continue;
            if (auto kept = change(place, value->get_ref<const std::string&>())) *value = std::move(*kept);
        }
    }
}

}  // namespace

void bound_stored_texts(Bundle& b) {
    change_places(b, [](const db::stored_texts::Place&) { return true; }, db::stored_texts::bounded);
}

void keep_words(Bundle& b, std::uint32_t written_at) {
    change_places(b, [&](const db::stored_texts::Place& p) { return p.since > written_at; }, db::stored_texts::as_words);
}

}  // namespace vortell::transfer
