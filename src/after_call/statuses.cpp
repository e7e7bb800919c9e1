/*
 * Maps a run state to fixed English text through a switch without a default; a value outside the
 * enumeration falls through to "Pending".
 */
#include "after_call/statuses.h"

namespace vortell::after_call {

std::string_view readable(RunStatus status) {
    switch (status) {
        case RunStatus::pending: return "Pending";
        case RunStatus::running: return "Running";
        case RunStatus::done: return "Done";
        case RunStatus::error: return "Error";
        case RunStatus::interrupted: return "Interrupted";
        case RunStatus::skipped: return "Skipped";
    }
    return "Pending";
}

}  // namespace vortell::after_call
