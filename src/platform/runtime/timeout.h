// A deadline for any awaitable: the one timeout helper of the system.
//
//   auto reply = co_await runtime::with_timeout(client.request(...), 5s, clock);
//   if (!reply && reply.error() == runtime::Errc::timed_out) ...
//
// The result is `op`'s value (an operation that already returns an `Outcome` is not wrapped
// twice), `Errc::timed_out` when the limit passed first (and `op` was cancelled), or
// `Errc::cancelled` when the calling coroutine itself was cancelled. Other exceptions of `op`
// propagate. No limit (nullopt, or one so large the deadline would overflow) awaits `op` as it is.
//
// What it costs: `op` runs as one child coroutine on the caller's strand (a strand is made only
// when the caller is not on one), and the deadline is a timer of `clock` whose handler cancels
// it; no parallel group, no racing coroutines. The waits of the runtime itself take their own
// deadline and need none of this: on per-frame paths use `Receiver::receive_until` and
// `Clock::sleep_until`.
//
// The child and the deadline run on one strand, so whichever of them runs first decides: an `op`
// that completed before the deadline's handler ran gives its value, even for a zero limit.
// When the deadline runs first, `op` is cancelled and whatever it then returns is dropped: the
// runtime's own waits consume nothing when cancelled (a receive leaves its message buffered), so
// nothing is lost.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "platform/runtime/timer.h"

namespace vortell::runtime {

namespace asio = boost::asio;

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

// `ex` itself when it is a strand, else a new strand over it: the child, the deadline and the
// forwarded cancellation must never run at the same time (a cancellation signal is not
// thread-safe).
asio::any_io_executor serialised(const asio::any_io_executor& ex);

// What the caller, the child and the deadline share.
template <class T>
struct Timed {
    Timed(asio::any_io_executor ex, Clock& clock) : timer(std::move(ex), clock) {}
    DeadlineTimer timer;               // used on the strand only
    asio::cancellation_signal signal;  // the child's; emitted on the strand only
    bool done = false;                 // on the strand only: `op` completed
    bool expired = false;              // on the strand only: the deadline ran before `op` completed
    bool cancelled = false;            // on the strand only: so did the caller's cancellation
    std::optional<value_t<T>> value;
    std::exception_ptr error;
};

// The child: arms the deadline once it runs (so nothing can be emitted before it started), awaits
// `op`, and keeps the result or the exception for the caller.
template <class T>
asio::awaitable<void> timed_child(asio::awaitable<T> op, std::shared_ptr<Timed<T>> t,
                                  Clock::time_point deadline, asio::any_io_executor strand) {
    auto on_deadline = [t](boost::system::error_code ec) {
        if (ec || t->done) return;
        t->expired = true;
        t->signal.emit(asio::cancellation_type::terminal);
    };
    t->timer.async_wait(deadline, asio::bind_executor(strand, std::move(on_deadline)));
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            t->value.emplace();
        } else {
            t->value.emplace(co_await std::move(op));
        }
    } catch (...) {
        t->error = std::current_exception();
    }
    t->done = true;
    t->timer.cancel();
    // co_spawn's epilogue awaits once more; a cancelled child must not throw out of it.
    co_await asio::this_coro::throw_if_cancelled(false);
}

}  // namespace detail

template <class T>
asio::awaitable<detail::timed_t<T>> with_timeout(asio::awaitable<T> op, std::optional<Clock::duration> limit,
                                                 Clock& clock = system_clock()) {
    using Result = detail::timed_t<T>;
    const Clock::time_point now = clock.now();
    if (limit && *limit < Clock::duration::zero()) limit = Clock::duration::zero();
    if (!limit || *limit >= Clock::time_point::max() - now) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                co_return Result();
            } else {
                co_return Result(co_await std::move(op));
            }
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
        }
        co_return Result(fail(Errc::cancelled));
    }

    const auto deadline = now + *limit;
    auto strand = detail::serialised(co_await asio::this_coro::executor);
    auto t = std::make_shared<detail::Timed<T>>(strand, clock);
    // The caller's own cancellation reaches the child through the same signal, on its strand.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.slot().is_connected()) {
        state.slot().assign([t, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [t, type] {
                if (t->done) return;
                t->cancelled = true;
                t->signal.emit(type);
            });
        });
    }
    auto child = detail::timed_child<T>(std::move(op), t, deadline, strand);
    co_await asio::co_spawn(strand, std::move(child),
                            asio::bind_cancellation_slot(t->signal.slot(), asio::use_awaitable));

    // Whatever reached the child first decides; a value that came first is kept even when the
    // caller was cancelled right after (it sees that at its next wait).
    if (t->error && !is_cancellation(t->error)) std::rethrow_exception(t->error);
    if (t->cancelled) co_return Result(fail(Errc::cancelled));
    if (t->expired) co_return Result(fail(Errc::timed_out));
    if (t->error) co_return Result(fail(Errc::cancelled));
    if constexpr (std::is_void_v<T>) {
        co_return Result();
    } else {
        co_return Result(std::move(*t->value));
    }
}

}  // namespace vortell::runtime
