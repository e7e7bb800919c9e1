// The thread the SIP user agents' signalling runs on: transports, transactions and their
// retransmission timers, dialogs, registration and request dispatch of every account.
//
// A thread of its own, so a SIP answer never waits in the runtime's queue behind call sessions,
// the speech model or database work: when the CPUs are full, a 200 OK still goes out and an ACK
// or BYE is still taken in on time (with the signalling on the runtime, busy CPUs made the
// carriers resend their INVITEs and our 200 OKs, and BYEs timed out). The work on it is short:
// parsing and answering messages; what may wait goes elsewhere and comes back: a call's routing
// decision and the start of its session to the calls' set-up threads (runtime/call_setup.h),
// name lookups to the blocking pool. It keeps the normal priority of the thread
// that starts it (start it from the start-up thread), above the runtime's lowered threads, and
// with RealtimeKit it is raised as far as the frame clock's lanes (`raise_signalling_thread`).
// Started on first use and kept until the process exits.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/runtime/thread_priority.h"

namespace vortell::telephony::sip {

boost::asio::any_io_executor signalling_executor();

// Asks the priority broker (runtime/thread_priority.h) to raise the signalling thread to `nice`
// and waits for the answer: the nice value granted, or the refusal (the thread stays as it was).
// Call once at start-up, after the broker is installed, never from the signalling thread itself.
std::expected<int, std::string> raise_signalling_thread(int nice = runtime::kRaisedSignallingNice);

}  // namespace vortell::telephony::sip
