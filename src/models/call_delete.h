// The bulk deletion of calls: its preview, its result and the progress of its file removal.
// Live calls are never deleted; the records count them as kept. All three are only written.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace vortell::models {

// What deleting a selection would remove (the result of `call_delete_preview`). `calls` 0 means
// nothing to delete; with `live_skipped` above 0, only live calls were selected.
struct CallDeletePreview {
    std::uint64_t calls = 0;            // calls that would be deleted (not live)
    std::uint64_t tests = 0;            // of those, test calls
    std::uint64_t recordings = 0;       // of those, calls with a recording file on disk
    std::uint64_t recording_bytes = 0;  // total size of those files
    std::uint64_t live_skipped = 0;     // live calls of the selection, kept
    std::uint64_t people = 0;           // distinct callers; a hidden number counts on its own
    // Names the calls counted, for the one `call_delete_where` that deletes them and no others.
    std::string token;

    bool operator==(const CallDeletePreview&) const = default;
};
constexpr auto json_record(const CallDeletePreview*) {
    using json::req;
    using P = CallDeletePreview;
    return json::record<P>("CallDeletePreview", req("calls", &P::calls), req("tests", &P::tests),
                           req("recordings", &P::recordings),
                           req("recording_bytes", &P::recording_bytes),
                           req("live_skipped", &P::live_skipped), req("people", &P::people),
                           req("token", &P::token));
}

// What a deletion removed (the result of `call_delete_where`).
struct CallDeleteResult {
    std::uint64_t deleted = 0;  // calls deleted with their transcripts and after-call records
    std::uint64_t live_skipped = 0;
    std::uint64_t recordings_removed = 0;
    std::uint64_t bytes_freed = 0;

    bool operator==(const CallDeleteResult&) const = default;
};
constexpr auto json_record(const CallDeleteResult*) {
    using json::req;
    using R = CallDeleteResult;
    return json::record<R>(
        "CallDeleteResult", req("deleted", &R::deleted), req("live_skipped", &R::live_skipped),
        req("recordings_removed", &R::recordings_removed), req("bytes_freed", &R::bytes_freed));
}

// The payload of "calls:delete_progress". `total` counts every recording path the deletion
// handles (each stored path, then each call's default "<id>.wav"), gone or not; the last event
// of a deletion has `done` equal to `total`.
struct CallDeleteProgressEvent {
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    bool operator==(const CallDeleteProgressEvent&) const = default;
};
constexpr auto json_record(const CallDeleteProgressEvent*) {
    using json::req;
    using E = CallDeleteProgressEvent;
    return json::record<E>("CallDeleteProgressEvent", req("done", &E::done),
                           req("total", &E::total));
}

inline constexpr const char* kCallsDeleteProgressEvent = "calls:delete_progress";

}  // namespace vortell::models
