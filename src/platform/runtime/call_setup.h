// Where a call's set-up runs: the blocking steps every new call waits for before its caller hears
// the agent (the routing decision's database reads, the making of its session: the call's row, its
// provider chains; its recognition hints).
//
//   auto started = co_await runtime::spawn_blocking(rt.call_setup_pool(), [&] { return start(); });
//
// A few threads of their own, at the priority of an ordinary program, as the runtime's workers
// that run the sessions (thread_priority.h): never the blocking pool's lowered one, which on a busy
// computer left a new call a tenth of a CPU, so that the first call after a start rang for 15 s
// and more before its session was made. Below the sessions once RealtimeKit raises them.
//
// The work here is short and bounded by the calls a line takes; long work of any kind stays off
// these threads, so that no call's set-up waits behind another call's: what no call waits for
// (indexing documents, exports, model downloads) on the blocking pool, and what a call does wait
// for, whose length grows with data or with the machine (the locality index, the speech model's
// check and load), on the prepare pool (prepared.h), which a set-up awaits holding no thread
// before it posts its own steps here. A job here never waits for such work either: with two
// threads, a first call's locality index (2 to 7 s of the test build's on a busy machine) and its
// hints waiting for it took both, and the next caller rang until the index was built.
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
    // `threads` of them (0: as above); tests run a call's set-up on a single one, where a job that
    // waits for long work would hold the next caller's routing.
    explicit CallSetupPool(unsigned threads);

    unsigned threads() const { return threads_; }

private:
    unsigned threads_;
};

}  // namespace vortell::runtime
