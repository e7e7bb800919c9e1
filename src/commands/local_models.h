// The local models' place in the application: the service built while the commands are
// registered (its view installed in the provider registry), the start-up task and the shutdown
// step, and the eight commands of the local models screen.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/state.h"

namespace vortell::commands::local_models {

// The start-up task: logs how many models are ready.
boost::asio::awaitable<void> on_startup(app::AppState& state);
// Cancels every download and lets the engines go (bounded, about 3 s at most).
void on_shutdown(app::AppState& state);

}  // namespace vortell::commands::local_models
