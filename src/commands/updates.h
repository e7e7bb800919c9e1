// The self-update: its state made from the packaged configuration, the four update commands, and
// its start (the cache cleared and the timer started once the engine exists).
#pragma once

#include "app/dispatcher.h"

namespace vortell::commands::updates {

// Start-up, last step: logs whether updates are on and, when they are, starts the timer.
void on_startup(app::AppState& state);

}  // namespace vortell::commands::updates
