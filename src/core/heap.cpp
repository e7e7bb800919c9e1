/*
 * Asks glibc to release free heap pages, ignoring whether any were.
 */
#include "core/heap.h"

#include <malloc.h>

namespace vortell::heap {

void give_back_free_memory() { (void)::malloc_trim(0); }

}  // namespace vortell::heap
