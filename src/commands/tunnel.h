// The tunnel and public-address commands ("tunnel_status", "tunnel_start", "tunnel_stop",
// "public_url_set"), and the application's telephony root they act on, built once with the
// commands: its settings listener, its start-up task and its part of shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/state.h"
#include "core/error.h"
#include "server/telephony.h"

namespace vortell::commands::tunnel {

// The application's telephony root (set while the commands are registered).
server::Telephony& telephony(app::AppState& state);

// The telephony task of start-up (its failure is logged); nothing when the commands were never
// registered. When the real SIP user agents are installed, they start and stop with the root.
boost::asio::awaitable<void> on_startup(app::AppState& state);
// Telephony's part of shutdown: blocking, while the runtime still runs.
void on_shutdown(app::AppState& state);

}  // namespace vortell::commands::tunnel
