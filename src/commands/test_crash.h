// The test mode's crash at a step (VORTELL_TEST_BRIDGE=1 and VORTELL_TEST_IMPORT_CRASH_AFTER=
// <step>): the process is killed with SIGKILL once an import finishes that step, as a crash or a
// power cut would stop it there; an export's one step (a backup's or the call list's) is
// "export_part", its part begun beside the target. Outside the test mode, or with no step
// named, the hook is empty.
#pragma once

#include <functional>
#include <string_view>

namespace vortell::commands {

std::function<void(std::string_view step)> crash_hook_from_environment();

// The test mode's hold of a deletion of calls in steps (VORTELL_TEST_BRIDGE=1 and
// VORTELL_TEST_DELETION_HOLD=<named pipe>), so that a test can store, delete, fill the disk or
// kill while a deletion is under way: the first deletion of a selection, once its first step has
// committed and before that step's recordings are removed, logs "test: ștergerea așteaptă după
// primul pas" and waits until a writer has opened the pipe and closed it (two minutes at most).
// Later deletions go on without waiting. Outside the test mode, or with no pipe named, empty.
std::function<void()> deletion_hold_from_environment();

}  // namespace vortell::commands
