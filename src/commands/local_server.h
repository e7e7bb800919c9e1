// The local server's place in the application: built while the commands are registered, started
// as a background task of start-up, moved when the `server_port` setting changes, stopped last at
// shutdown; and its command "server_status".
#pragma once

#include <string>
#include <vector>

#include "app/state.h"

namespace vortell::commands::local_server {

// Starts the server on the configured port. `page_origins`: the pages allowed on the
// application's sockets (the window's origin, and in test mode the test transport's page).
void on_startup(app::AppState& state, std::vector<std::string> page_origins);
void on_shutdown(app::AppState& state);

}  // namespace vortell::commands::local_server
