// What the owner was shown before a deletion of calls: the calls each preview chose, kept for the
// one deletion that follows it.
//
// `call_delete_preview` counts the calls a selection takes and keeps those very calls here
// (db/calls.h `ChosenCalls`) under a new token; `call_delete_where` given that token takes them
// back out and deletes only those of them still stored as they were and not live, never a call
// that ended, was stored, imported or changed to match after the preview. Sending the ids back
// instead would not do: the history of a busy line runs into hundreds of thousands of calls, more
// than a bridge message holds.
//
// A token serves one deletion: a token used already, never given, forgotten (see below) or given
// before the application started is refused with `conflict` ("…open the deletion again…"), and
// nothing is deleted. A token given with a selection other than its preview's is refused with
// `invalid_input` and stays kept.
//
// Bounds: at most `kMostKept` previews are kept; the next one forgets the oldest (a dialog that
// was closed without deleting, or is still open while newer ones were made). A kept preview holds
// about 48 bytes a call it chose, so the memory held stays below kMostKept times the history.
//
// Threads: any. One lock, held only to move a preview in or out (never across a database work or
// a suspension point); a forgotten preview is freed outside it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/calls.h"
#include "models/call_query.h"

namespace vortell::commands::calls {

class DeletePreviews {
public:
    static constexpr std::size_t kMostKept = 4;

    // Keeps what the preview of `selection` chose; its token (a random UUID).
    std::string keep(models::CallSelection selection, db::calls::ChosenCalls chosen);
    // What the preview of `token` chose, forgotten here: see the top of this file for the errors.
    Result<db::calls::ChosenCalls> take(std::string_view token, const models::CallSelection& selection);

private:
    struct Kept {
        std::string token;
        models::CallSelection selection;
        db::calls::ChosenCalls chosen;
    };
    std::mutex mutex_;
    std::deque<Kept> kept_;  // oldest first; guarded by mutex_
};

}  // namespace vortell::commands::calls
