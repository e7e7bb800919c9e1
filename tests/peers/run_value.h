// Runs a coroutine on an executor from a test's thread and waits for its value (or rethrows).
#pragma once

#include <exception>
#include <future>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>

namespace vortell::testing {

// `task` makes the coroutine (an awaitable with a value).
template <class F>
auto run_value(boost::asio::any_io_executor ex, F task) {
    using T = typename decltype(task())::value_type;
    std::promise<T> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(ex, task(), [&done](std::exception_ptr e, T v) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(v));
    });
    return fut.get();
}

}  // namespace vortell::testing
