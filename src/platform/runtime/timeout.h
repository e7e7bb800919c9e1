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
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// `op`'s value in an optional, so the parallel group never needs to default-construct it.
template <class T>
boost::asio::awaitable<std::optional<value_t<T>>> wrap(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::optional<std::monostate>(std::in_place);
    } else {
        co_return std::optional<T>(co_await std::move(op));
    }
}

// `op`'s value, or nullopt when `sleep` ended first. The first to complete decides, even when
// it completed with an exception (rethrown here); the other is cancelled and awaited.
// (Asio's `||` instead waits for the first *success*, so an operation that fails at once would
// sit out the whole timeout.)
template <class T>
boost::asio::awaitable<std::optional<value_t<T>>> race(boost::asio::awaitable<T> op,
                                                       boost::asio::awaitable<void> sleep) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, wrap(std::move(op)), asio::deferred),
        asio::co_spawn(ex, std::move(sleep), asio::deferred));
    auto [order, op_error, value, sleep_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return std::move(value);
    }
    if (sleep_error) std::rethrow_exception(sleep_error);
    co_return std::nullopt;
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
    try {
        auto outcome = co_await std::move(raced);
        if (!outcome) co_return Result(fail(Errc::timed_out));
        if constexpr (std::is_void_v<T>) {
            co_return Result();
        } else {
            co_return Result(std::move(*outcome));
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
    co_return Result(fail(Errc::cancelled));
}

}  // namespace vortell::runtime
