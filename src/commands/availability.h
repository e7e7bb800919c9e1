// Availability ("availability_status", "availability_retry") and the number commands
// ("number_list", "number_update", "number_remove"), with what they act on: the application's
// availability monitor, the snapshot it evaluates, and the repair watcher the carrier status
// commands start.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/state.h"
#include "server/availability.h"
#include "server/numbers.h"

namespace vortell::commands::availability {

// A fresh snapshot of the application for the availability evaluation.
server::availability::Inputs gather(app::AppState& state);

// What the number operations need of the application.
server::numbers::NumbersEnv numbers_env(app::AppState& state);

// The SIP accounts the retry restarts: enabled, with a server, and without a user agent or with
// one in error that carries no call; in the store's order.
std::vector<std::string> needs_retry(app::AppState& state);

// Repairs the carrier's broken numbers in the background (after its account check succeeded):
// logs and announces ("data:changed") how many were repaired, when any.
void spawn_repair(app::AppState& state, const boost::asio::any_io_executor& ex, std::string carrier);

}  // namespace vortell::commands::availability
