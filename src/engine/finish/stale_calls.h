// Calls a previous run left live, closed at start-up so that nothing of them is lost.
//
// The process was killed in the middle of a call (or the machine stopped): the call's row is
// still live and its recording's header may lag behind the audio in the file. Each such call's
// recording is repaired from the file's size, the row names it, and the call ends where its audio
// ends (the recording starts with the call); without audio the call ends where it started. Then
// every one is closed as an error with the end reason app_stopped, its turns kept.
//
// A call whose end the previous run could not write (its data disk was full when it stopped) is
// not one the application was closed during: the unsaved-ends file kept its real end (status,
// time, end reason), which it gets now, with the note that part of the call could not be saved
// when more than its end was waiting. A call killed while lines of it waited for room (the
// unsaved-ends file counts them) is closed as one the application was closed during, its error
// saying how many lines it lost. On a disk still full every one of these writes is given the room
// the database keeps for them, or kept by the call writer until there is room (the call reads
// closed meanwhile); the start goes on.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "db/db.h"
#include "engine/store/call_writer.h"

namespace vortell::engine {

// Run once at start-up, before any call can start. The number of calls closed as errors (or
// whose close waits for room); those that get their real end are logged on their own.
Result<std::uint64_t> close_stale_calls(db::Db& db, const std::filesystem::path& recordings, CallWriter& writer);

}  // namespace vortell::engine
