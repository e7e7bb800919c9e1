// Twilio in the application: the webhooks and the media stream mounted on the local server, with
// the call engine behind them.
#pragma once

#include <memory>

#include "app/state.h"
#include "telephony/twilio/webhooks.h"

namespace vortell::commands::twilio {

// The webhooks' environment over the application state; the engine is looked up per call.
telephony::twilio::TwilioEnv twilio_env(app::AppState& state);

}  // namespace vortell::commands::twilio

namespace vortell::app {
class Dispatcher;
}

namespace vortell::commands::twilio {

// The Twilio account commands (connect, status, disconnect, number list and import) and the
// Twilio SIP commands (status, connect, update the function, disconnect).
Result<void> register_commands(app::Dispatcher& d);

}  // namespace vortell::commands::twilio
