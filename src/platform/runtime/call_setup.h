// Where a call's set-up runs: the blocking steps every new call waits for before its caller hears
// the agent (the routing decision's database reads, the making of its session: the call's row,
// the speech model's check and first load; its recognition hints).
//
//   auto started = co_await runtime::spawn_blocking(runtime::call_setup_pool(), [&] { return start(); });
//
// A few threads of their own, at the priority of an ordinary program, as the runtime's workers
// that run the sessions (thread_priority.h): never the blocking pool's lowered one, which on a busy
// computer left a new call a tenth of a CPU, so that the first call after a start rang for 15 s
// and more before its session was made. Below the sessions once RealtimeKit raises them, so a
// start's long work (a speech model's first load) never goes ahead of a call's frames. The work
// here is short and bounded by the calls a line takes; long work of any kind (indexing, exports,
// model downloads) stays on the blocking pool.
//
// Started on first use, at the priority of the thread that uses it first (start it from the
// start-up thread, as the SIP user agents' installation does), and kept until the process exits.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace vortell::runtime {

boost::asio::thread_pool& call_setup_pool();

}  // namespace vortell::runtime
