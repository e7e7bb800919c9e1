// Runs a coroutine to its end on a context and hands back its value (or rethrows).
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vortell::runtime::testing {

template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) value.emplace(std::move(v));
    });
    // A context that has run out of work stays stopped, and run() would return at once; restarting
    // allows several calls on one context.
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    // Only the task's completion sets `value`, so the context must neither be stopped nor run out
    // of work before the task ends.
    return std::move(*value);
}

inline void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
}

}  // namespace vortell::runtime::testing
