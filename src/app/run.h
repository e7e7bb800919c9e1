// The process from its first instruction to its last: folders, logging, the runtime, then wait
// for a stop request and shut down in order.
#pragma once

namespace vortell::app {

// Exit status when start-up fails (the reason goes to standard error).
inline constexpr int kStartupFailed = 101;

// Runs the application until SIGINT or SIGTERM. Returns 0 after an orderly shutdown and
// `kStartupFailed` when start-up could not complete.
int run(int argc, char** argv);

}  // namespace vortell::app
