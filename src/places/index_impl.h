// The process-wide locality index's one making, shared by `index()` (index.h), which waits for it
// blocking, and by the pool's doors (blocking.h), which wait for it holding no thread.
#pragma once

#include "places/index.h"
#include "platform/runtime/prepared.h"

namespace vortell::places {

// Made from the shipped list on its first use, kept for the process (never destroyed: a making
// may still run on its pool when the process ends).
runtime::Prepared<Index>& shared_index();

}  // namespace vortell::places
