// The locality tool's work off a call's own threads: a lookup (one to a few tens of milliseconds
// of CPU) on the runtime's blocking pool, so that it never holds a call's strand; the index's
// build (a fifth of a second of one CPU in the test build, 2 to 7 s of it on a busy machine)
// on the prepare pool (platform/runtime/prepared.h), where a call waits for it holding no thread.
//
//   warm_up(rt.prepare_pool());                      // a call with place lookup begins
//   auto built = co_await index_ready(rt.prepare_pool());
//   auto text = co_await places::answer_on(rt.blocking_pool(), localitate, judet, attempt);
//   if (!text) ... // the blocking task failed: text.error().message says why
//
// The awaiting coroutine resumes on its own executor.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/runtime/error.h"

namespace vortell::places {

// `answer` (lookup.h) over the shipped index, run on `pool`. It waits there for the index when
// the index is not built yet: await `index_ready` first.
boost::asio::awaitable<runtime::Outcome<std::string>> answer_on(boost::asio::thread_pool& pool,
                                                                std::string localitate,
                                                                std::optional<std::string> judet,
                                                                unsigned attempt);

// Starts building the shared index on `pool` (the prepare pool) and returns at once; does nothing
// once it is built or while its build runs.
void warm_up(boost::asio::thread_pool& pool);

// Waits, holding no thread, until the shared index is built: its build is started on `pool` (the
// prepare pool) when nobody has started it. `failed` when the build threw (the next wait builds it
// anew), `cancelled` when the awaiting coroutine was cancelled first.
boost::asio::awaitable<runtime::Outcome<void>> index_ready(boost::asio::thread_pool& pool);

// Whether the shared index is built; never blocks.
bool index_built();

}  // namespace vortell::places
