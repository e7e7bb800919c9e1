// Calls a previous run left live, closed at start-up so that nothing of them is lost.
//
// The process was killed in the middle of a call (or the machine stopped): the call's row is
// still live and its recording's header may lag behind the audio in the file. Each such call's
// recording is repaired from the file's size, the row names it, and the call ends where its audio
// ends (the recording starts with the call); without audio the call ends where it started. Then
// every one is closed as an error with the end reason app_stopped, its turns kept.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "db/db.h"

namespace vortell::engine {

// Run once at start-up, before any call can start. The number of calls closed.
Result<std::uint64_t> close_stale_calls(db::Db& db, const std::filesystem::path& recordings);

}  // namespace vortell::engine
