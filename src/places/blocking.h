// The locality tool's work on the runtime's blocking pool, so that a lookup (one to a few tens of
// milliseconds of CPU, plus the index build of some tens of milliseconds on the first use) never
// holds a call's strand.
//
//   auto text = co_await places::answer_on(rt.blocking_pool(), localitate, judet, attempt);
//   if (!text) ... // the blocking task failed: text.error().message says why
//
// The awaiting coroutine resumes on its own executor. `warm_up` starts building the shared index
// in the background when a call with place lookup begins, so its first lookup finds it ready.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/runtime/error.h"

namespace vortell::places {

// `answer` (lookup.h) over the shipped index, run on `pool`.
boost::asio::awaitable<runtime::Outcome<std::string>> answer_on(boost::asio::thread_pool& pool,
                                                                std::string localitate,
                                                                std::optional<std::string> judet,
                                                                unsigned attempt);

// Queues the build of the shared index on `pool` and returns at once; does nothing once built.
void warm_up(boost::asio::thread_pool& pool);

}  // namespace vortell::places
