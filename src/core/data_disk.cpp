/*
 * Holds one process-wide atomic flag, false at start, with no lock around it.
 */
#include "core/data_disk.h"

#include <atomic>

namespace vortell::data_disk {
namespace {

std::atomic<bool> g_full{false};

}  // namespace

bool full() { return g_full.load(std::memory_order_relaxed); }
void set_full(bool full) { g_full.store(full, std::memory_order_relaxed); }

}  // namespace vortell::data_disk
