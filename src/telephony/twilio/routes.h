// The Twilio routes of the local server:
//
//   POST /twilio/voice    the voice webhook (webhooks.h)
//   POST /twilio/status   the status callback (webhooks.h)
//   GET  /twilio/stream   the media stream's WebSocket (media_stream.h)
//
// All three are open to anyone who reaches the port (Twilio comes through the tunnel or the
// owner's public address): the webhooks prove themselves by their signature, the stream by the
// one-time token of its call.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "server/http_server.h"
#include "telephony/twilio/media_stream.h"
#include "telephony/twilio/webhooks.h"

namespace vortell::telephony::twilio {

inline constexpr std::string_view kVoicePath = "/twilio/voice";
inline constexpr std::string_view kStatusPath = "/twilio/status";
inline constexpr std::string_view kStreamPath = "/twilio/stream";

// The three routes, mounted with the local server's `add_route`. The voice webhook, a call's
// set-up, runs on `setup` (the runtime's set-up pool, platform/runtime/call_setup.h), which must
// outlive the server.
std::vector<server::Route> twilio_routes(std::shared_ptr<TwilioWebhooks> hooks, boost::asio::thread_pool& setup,
                                         StreamLimits limits = {});

}  // namespace vortell::telephony::twilio
