// The threads the media of answered SIP calls run on: threads of their own, so a call's 20 ms
// send clock never waits behind database calls, session work or logging queued on the runtime's
// threads. They are favoured by the scheduler (runtime/thread_priority.h) and take the calls in
// turn. Started on first use and kept until the process exits; the first use should be on the
// start-up thread, whose normal priority they inherit.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vortell::telephony::sip {

// Make a call's RTP socket on this executor and its `Media` runs on a media thread. Each call
// gets the next thread in turn.
boost::asio::any_io_executor media_executor();

}  // namespace vortell::telephony::sip
