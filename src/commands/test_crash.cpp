/*
 * Turns environment variables into two test callbacks: one kills the process after a named step,
 * the other holds a deletion until a pipe's writer closes. The variables are read when a callback
 * is built and their values copied into it, so later changes to the environment have no effect on
 * it.
 */
#include "commands/test_crash.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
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
        // SIGKILL runs no handlers or destructors, so the line above has to be flushed before it.
        log::flush();
        ::kill(::getpid(), SIGKILL);
    };
}

std::function<void()> deletion_hold_from_environment() {
    const char* mode = std::getenv("VORTELL_TEST_BRIDGE");
    const char* pipe = std::getenv("VORTELL_TEST_DELETION_HOLD");
    if (mode == nullptr || std::string_view(mode) != "1" || pipe == nullptr || *pipe == '\0') return {};
    // Behind a shared_ptr because copying a std::function copies its captures: the copies must
    // share one turn.
    auto held = std::make_shared<std::atomic<bool>>(false);
    return [pipe = std::string(pipe), held] {
        if (held->exchange(true)) return;
        // Opened without waiting for a writer; the pipe tells its writer's close as a hang-up (never
        // before a writer came).
        const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Without the pipe the deletion simply carries on.
        if (fd < 0) {
            logger().warn("test: ștergerea nu poate aștepta: {} nu se deschide", pipe);
            return;
        }
        logger().warn("test: ștergerea așteaptă după primul pas");
        log::flush();
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 120'000) < 0 && errno == EINTR) {
        }
        ::close(fd);
    };
}

}  // namespace vortell::commands
