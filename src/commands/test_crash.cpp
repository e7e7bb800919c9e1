#include "commands/test_crash.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "commands/log_impl.h"
#include "core/log.h"

namespace vortell::commands {

std::function<void(std::string_view step)> crash_hook_from_environment() {
    const char* mode = std::getenv("VORTELL_TEST_BRIDGE");
    const char* step = std::getenv("VORTELL_TEST_IMPORT_CRASH_AFTER");
    if (mode == nullptr || std::string_view(mode) != "1" || step == nullptr || *step == '\0') return {};
    return [step = std::string(step)](std::string_view done) {
        if (done != step) return;
        logger().warn("transfer: oprire forțată după pasul {} (test)", step);
        log::flush();
        ::kill(::getpid(), SIGKILL);
    };
}

}  // namespace vortell::commands
