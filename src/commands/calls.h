// The call history commands: list, detail, caller groups and history, number reveal; deletion
// with preview and progress; CSV export and statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/state.h"
#include "commands/call_delete_previews.h"
#include "db/calls.h"
#include "models/call.h"
#include "models/call_delete.h"
#include "models/call_query.h"
#include "models/call_view.h"
#include "models/settings.h"

namespace vortell::commands::calls {

// The call as the front end may see it: with `mask_numbers` on, its three numbers masked.
using models::for_ui;

// "deletion stopped: {}" (internal): the blocking job of a deletion did not complete.
AppError deletion_stopped(std::string_view why);

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Whether the selection is the whole history: a filter that selects by nothing (paging aside).
bool deletes_everything(const models::CallSelection& selection);

// Deletes the selected calls that are not live (in steps), then cleans up after them (recording
// files, log lines, freed space); deleting the whole history also removes the recording files no
// call names. With `previewed` (what the selection's preview chose, `DeletePreviews::take`) only
// those calls, still stored as chosen and not live, are deleted, and the answer and the progress
// count them; without, the calls the selection matches now.
Result<models::CallDeleteResult> delete_selection(app::AppState& state, const models::CallSelection& selection,
                                                  const Progress& progress,
                                                  const db::calls::ChosenCalls* previewed = nullptr);
// What deleting the selection would remove, from one consistent read of the database (a
// transaction), and the calls it counted kept in `previews` under the answer's token. Reads the
// disk (the recordings' sizes): run it off the runtime's threads.
Result<models::CallDeletePreview> delete_preview_for(app::AppState& state, const models::CallSelection& selection,
                                                     DeletePreviews& previews);
// Refuses unknown ids (not_found) and live calls (invalid_input) before deleting anything.
Result<std::uint64_t> delete_ids(app::AppState& state, const std::vector<std::string>& ids);

// Writes the CSV of every call matching the filter; gives how many were written.
Result<std::uint64_t> export_csv(app::AppState& state, const models::CallFilter& filter, const std::string& path,
                                 std::int32_t tz_offset_min);

}  // namespace vortell::commands::calls
