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

}  // namespace vortell::commands
