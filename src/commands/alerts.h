// The owner alerts in the application: the six alert commands, the alerts of the call engine,
// of SIP and Twilio calls that could not be started, and the hourly health check.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "alerts/health.h"
#include "app/dispatcher.h"
#include "core/error.h"

namespace vortell::commands::alerts {

// A call no agent could take: a Failure alert (no provider, no stage), `forwarded` when the caller
// was passed on to the owner. Nothing before the alerts are registered.
void report_unanswered(app::AppState& state, const AppError& error, bool forwarded);

// What the health check uses of the application: the provider test, the number repair and its
// "data:changed". Requires the alerts to be registered.
vortell::alerts::health::HealthEnv health_env(app::AppState& state);

// The health loop (its first pass 120 s later); nothing when the alerts are not registered.
boost::asio::awaitable<void> start_health(app::AppState& state);

}  // namespace vortell::commands::alerts
