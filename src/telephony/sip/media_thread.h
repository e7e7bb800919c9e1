// The thread the media of answered SIP calls run on: one of its own, so a call's 20 ms send clock
// never waits behind database calls, session work or logging queued on the runtime's threads.
// Started on first use and kept until the process exits.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vortell::telephony::sip {

// Make a call's RTP socket on this executor and its `Media` runs on the media thread.
boost::asio::any_io_executor media_executor();

}  // namespace vortell::telephony::sip
