// Deadlines for coroutines.
//
//   auto reply = co_await runtime::with_timeout(client.request(...), 5s);
//   if (!reply && reply.error() == runtime::Errc::timed_out) ...
//
// The operation and the timer race on one strand (a strand of the caller's executor, so a caller
// already on a strand keeps its serialisation): whichever completes first is the one that ran
// first. An operation that consumes something only when it completes (a channel receive) is
// therefore never thrown away in favour of a timer that fired at the same moment.
#pragma once

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vortell::runtime {

namespace detail {

template <class T>
struct is_outcome : std::false_type {};
template <class U>
struct is_outcome<std::expected<U, Error>> : std::true_type {};

// Outcome<T>, with an operation that already returns an Outcome not wrapped twice.
template <class T>
using timed_t = std::conditional_t<is_outcome<T>::value, T, Outcome<T>>;

template <class T>
boost::asio::awaitable<std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>,
                                    std::monostate>>
race(boost::asio::awaitable<T> op, boost::asio::awaitable<void> sleep) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = std::move(op) || std::move(sleep);
    co_return co_await std::move(both);
}

}  // namespace detail

// Runs `op` with a deadline `timeout` from now on `clock`. The result is `op`'s value, or
// `Errc::timed_out` (and `op` cancelled), or `Errc::cancelled` when the calling coroutine itself
// was cancelled. Other exceptions of `op` propagate.
template <class T>
boost::asio::awaitable<detail::timed_t<T>> with_timeout(boost::asio::awaitable<T> op,
                                                        Clock::duration timeout,
                                                        Clock& clock = system_clock()) {
    namespace asio = boost::asio;
    using Result = detail::timed_t<T>;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = asio::co_spawn(strand, detail::race(std::move(op), clock.sleep_for(timeout)),
                                asio::use_awaitable);
    std::exception_ptr error;
    try {
        auto outcome = co_await std::move(raced);
        if (outcome.index() == 1) co_return Result(fail(Errc::timed_out));
        if constexpr (std::is_void_v<T>) {
            co_return Result();
        } else {
            co_return Result(std::move(std::get<0>(outcome)));
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
    co_return Result(fail(Errc::cancelled));
}

}  // namespace vortell::runtime
