// Giving the heap's free memory back to the system.
//
// Memory a thread frees stays in its arena of the allocator (glibc keeps one per thread of the
// pools, up to eight per CPU) until a trim gives the free pages back. A piece of work that held
// hundreds of MB in small blocks (a backup's rows: about 720 MB for 200,000 calls) leaves them all
// there; the next such piece runs on another pool thread, in another arena, and takes as much
// again, so ten backups in a row held 7.3 GB until the periodic trim came. Such work gives its
// memory back when it ends.
//
// The trim takes each arena's lock in turn and may take tens of milliseconds over a large heap:
// call it from the blocking pool, never from the runtime's or the calls' threads.
#pragma once

namespace vortell::heap {

void give_back_free_memory();

}  // namespace vortell::heap
