// Where a call's set-up runs: the blocking steps every new call waits for before its caller hears
// the agent (the routing decision's database reads, the making of its session: the call's row,
// the speech model's check and first load; its recognition hints).
//
//   auto started = co_await runtime::spawn_blocking(rt.call_setup_pool(), [&] { return start(); });
//
// A few threads of their own, at the priority of an ordinary program, as the runtime's workers
// that run the sessions (thread_priority.h): never the blocking pool's lowered one, which on a busy
// computer left a new call a tenth of a CPU, so that the first call after a start rang for 15 s
// and more before its session was made. Below the sessions once RealtimeKit raises them, so a
// start's long work (a speech model's first load) never goes ahead of a call's frames. The work
// here is short and bounded by the calls a line takes; long work of any kind (indexing, exports,
// model downloads) stays on the blocking pool.
//
// The runtime owns the pool (`Runtime::call_setup_pool`) and joins it with its blocking pool: a
// set-up hands its result back to the runtime, so none may outlive it. Its threads are started
// with the runtime, at the priority of the thread that makes it (the start-up thread).
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace vortell::runtime {

class CallSetupPool : public boost::asio::thread_pool {
public:
    // Two to four threads, as many as the CPUs this process may use, named "vortell-setup".
    CallSetupPool();

    unsigned threads() const { return threads_; }

private:
    explicit CallSetupPool(unsigned threads);

    unsigned threads_;
};

}  // namespace vortell::runtime
