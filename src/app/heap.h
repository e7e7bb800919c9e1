// How the process's heap gives memory back to the system.
//
// glibc's allocator raises its mmap threshold each time a block above it is freed (up to 32 MiB),
// so after the first few large blocks (a command message of some MB, a document's text, a
// backup's table) every later one is carved out of the arena of the thread that asked and stays
// there when freed, in pieces too scattered to give back. Under the bridge fuzz (50,000 messages,
// a few hundred of them 0.1-2 MB) that held 89 MB of heap with 3.5 MB in use, over 29 arenas,
// and `malloc_trim` could return only a third of it. With the threshold fixed, large blocks keep
// their own mappings and go back to the system when freed (19 MB held); the periodic trim gives
// back the free pages the small blocks leave: idle after 500,000 messages, the process is 14 MB
// over its size at start, with 24 MB of data written.
#pragma once

#include <chrono>

#include "platform/runtime/runtime.h"

namespace vortell::app {

// Fixes the allocator's mmap threshold (`kHeapMmapThreshold`). Call first in the process,
// before any thread starts: arenas and thresholds are read as threads first allocate.
void tune_heap();

// Every `period`, gives the heap's free pages back to the system (`malloc_trim`), on the
// blocking pool: the trim takes each arena's lock in turn, so it stays off the runtime's and the
// calls' threads. Stops with the runtime.
void start_heap_trim(runtime::Runtime& rt, std::chrono::seconds period = std::chrono::seconds(60));

}  // namespace vortell::app
