// Deadlines for coroutines.
//
//   auto reply = co_await runtime::with_timeout(client.request(...), 5s);
//   if (!reply && reply.error() == runtime::Errc::timed_out) ...
//
//   auto waiting = runtime::bounded_wait(stream.next(), limit, clock, dropped_token);
//   runtime::Waited<Item> item = co_await std::move(waiting);
//   switch (item.ended) { case runtime::Ended::value: ... case runtime::Ended::stopped: ... }
//
// g++ 12: make the wait a named local and await it on its own line, as above: a temporary with a
// destructor (a token, say) in the awaiting expression is destroyed twice.
//
// `bounded_wait` is the one mechanism; `with_timeout` and `within` are its two common forms.
//
// A bounded wait runs the operation as a single spawned child on a strand of the caller's
// executor, bound to a cancellation signal of its own. The deadline is a callback alarm of the
// clock, the stop token a callback: whichever of them or of the operation comes first on that
// strand decides, and a deadline or stop that comes first cancels the operation. No timer
// coroutine, no parallel group. An operation that consumes something only when it completes
// (a channel receive, which consumes nothing once cancelled) is therefore never thrown away in
// favour of a deadline that came at the same moment; an operation that fails at once does not
// sit out the limit. The wait returns once the operation has ended, so it may refer to the
// caller's locals.
//
// `run_on` is the same child without a deadline, on a strand the caller names: work that belongs
// to another strand (a connection's, a signalling endpoint's) awaited from anywhere.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vortell::runtime {

// How a bounded wait ended.
enum class Ended {
    value,      // the operation completed first (an exception of it is rethrown instead)
    timed_out,  // the limit passed first; the operation was cancelled
    stopped,    // the stop token was cancelled first; the operation was cancelled
    cancelled,  // the waiting coroutine itself was cancelled first; so was the operation
};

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

}  // namespace detail

template <class T>
struct Waited {
    Ended ended = Ended::value;
    std::optional<detail::value_t<T>> value;  // set when `ended` is `value`
};

namespace detail {

// The shared state of one bounded wait. Everything but `post_end` runs on `strand`, which the
// operation runs on too: "first" means first on that strand.
class Bound : public std::enable_shared_from_this<Bound> {
public:
    Bound(boost::asio::any_io_executor strand, std::optional<Clock::time_point> deadline, Clock& clock,
          CancelToken stop)
        : strand_(std::move(strand)), deadline_(deadline), clock_(clock), stop_(std::move(stop)) {}

    const boost::asio::any_io_executor& strand() const { return strand_; }
    boost::asio::cancellation_slot slot() { return signal_.slot(); }

    // The operation is about to run: arms the deadline and the stop token. False when the wait
    // already ended (the caller was cancelled before the operation began): it is not run.
    bool start();
    // The operation ended, with `error` when it threw. True when it ended first: its result
    // stands. Disarms the deadline and the stop token.
    bool finish(std::exception_ptr error);
    // Ends the wait for `why` unless something ended it first; cancels a running operation.
    void end(Ended why);
    // As `end`, from any thread.
    void post_end(Ended why);

    Ended ended() const { return ended_; }
    const std::exception_ptr& error() const { return error_; }

private:
    boost::asio::any_io_executor strand_;
    std::optional<Clock::time_point> deadline_;
    Clock& clock_;
    CancelToken stop_;
    boost::asio::cancellation_signal signal_;
    std::unique_ptr<Clock::Alarm> alarm_;
    CancelRegistration stop_registration_;
    bool decided_ = false;
    bool running_ = false;
    Ended ended_ = Ended::value;
    std::exception_ptr error_;
};

// `ex` itself when it is a strand already, else a new strand of it.
boost::asio::any_io_executor strand_for(const boost::asio::any_io_executor& ex);

// A deadline `limit` from now on `clock`; none without a limit or when it would overflow.
std::optional<Clock::time_point> deadline_after(std::optional<Clock::duration> limit, Clock& clock);

// The spawned child: runs `op` on the bound's strand, its value into `out`.
template <class T>
boost::asio::awaitable<void> run_bound(boost::asio::awaitable<T> op, Bound& bound,
                                       std::optional<value_t<T>>& out) {
    if (!bound.start()) co_return;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            out.emplace();
        } else {
            T value = co_await std::move(op);
            out.emplace(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!bound.finish(error)) out.reset();
}

// Runs `op` as `run_bound` on the bound's strand, bound to the bound's own signal, with the
// caller's cancellation handed to the bound, and waits for it. Awaiting a co_spawn with the
// caller's slot instead would let Asio 1.81 forward the cancellation by posting a raw pointer into
// the caller's slot to the other strand, where it can run after the child ended and the caller
// went on and freed or reused that slot (a crash, or an unrelated later operation cancelled).
// Here the caller's slot holds the bound, shared: a late cancellation only finds the wait
// decided. Asio clears the slot once the child completes.
template <class T>
boost::asio::awaitable<Waited<T>> await_bound(std::shared_ptr<Bound> bound, boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    Waited<T> out;
    auto state = co_await asio::this_coro::cancellation_state;
    auto child = asio::co_spawn(bound->strand(), run_bound(std::move(op), *bound, out.value),
                                asio::bind_cancellation_slot(bound->slot(), asio::use_awaitable));
    auto caller_slot = state.slot();
    if (caller_slot.is_connected()) {
        caller_slot.assign([bound](asio::cancellation_type) { bound->post_end(Ended::cancelled); });
    }
    co_await std::move(child);
    out.ended = bound->ended();
    if (bound->error()) std::rethrow_exception(bound->error());
    co_return out;
}

}  // namespace detail

// Runs `op` until it completes, `limit` passes on `clock`, `stop` is cancelled, or the calling
// coroutine is cancelled, whichever comes first; the others then no longer count and `op` is
// cancelled and awaited. Without a limit (or with one so large that the deadline would
// overflow) there is no deadline. An exception of `op`, when `op` ended first, propagates.
template <class T>
boost::asio::awaitable<Waited<T>> bounded_wait(boost::asio::awaitable<T> op,
                                               std::optional<Clock::duration> limit,
                                               Clock& clock = system_clock(), CancelToken stop = {}) {
    namespace asio = boost::asio;
    Waited<T> out;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        out.ended = Ended::cancelled;
        co_return out;
    }
    const std::optional<Clock::time_point> deadline = detail::deadline_after(limit, clock);

    if (!deadline && !stop.cancellable()) {
        // Nothing but the caller can end it first: `op` runs in the caller's own thread, and
        // whatever it gives once the caller was cancelled counts as that cancellation.
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                out.value.emplace();
            } else {
                T value = co_await std::move(op);
                out.value.emplace(std::move(value));
            }
        } catch (...) {
            error = std::current_exception();
        }
        state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            out.ended = Ended::cancelled;
            out.value.reset();
        } else if (error) {
            std::rethrow_exception(error);
        }
        co_return out;
    }

    auto ex = co_await asio::this_coro::executor;
    auto waiting = detail::await_bound(
        std::make_shared<detail::Bound>(detail::strand_for(ex), deadline, clock, std::move(stop)), std::move(op));
    co_return co_await std::move(waiting);
}

// Runs `op` on `strand` (a strand: the operation's own, which it must run on) and waits for it.
// The calling coroutine's cancellation reaches `op` on that strand, and only while `op` runs:
// `ended` is then `cancelled` and `op`'s value does not count (a cancellation before `op` began
// does not run it). An exception of `op` propagates. Use it, not a co_spawn awaited with
// use_awaitable, whenever the caller can be cancelled (see `detail::await_bound`).
template <class T>
boost::asio::awaitable<Waited<T>> run_on(boost::asio::any_io_executor strand, boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Waited<T>{.ended = Ended::cancelled};
    auto waiting = detail::await_bound(
        std::make_shared<detail::Bound>(std::move(strand), std::nullopt, system_clock(), CancelToken()), std::move(op));
    co_return co_await std::move(waiting);
}

// Runs `op` with a deadline `timeout` from now on `clock`. The result is `op`'s value, or
// `Errc::timed_out` (and `op` cancelled), or `Errc::cancelled` when the calling coroutine itself
// was cancelled. Other exceptions of `op` propagate.
template <class T>
boost::asio::awaitable<detail::timed_t<T>> with_timeout(boost::asio::awaitable<T> op,
                                                        Clock::duration timeout,
                                                        Clock& clock = system_clock()) {
    using Result = detail::timed_t<T>;
    auto waiting = bounded_wait(std::move(op), timeout, clock, CancelToken());
    Waited<T> waited = co_await std::move(waiting);
    if (waited.ended == Ended::timed_out) co_return Result(fail(Errc::timed_out));
    if (waited.ended != Ended::value) co_return Result(fail(Errc::cancelled));
    if constexpr (std::is_void_v<T>) {
        co_return Result();
    } else {
        co_return Result(std::move(*waited.value));
    }
}

// `op`'s result, or none when `limit` passed first. A limit so large that the deadline would
// overflow counts as none. Cancellation of the caller ends it with operation_aborted. Without a
// limit it is a plain await of `op` (whatever `op` does when cancelled stands).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::optional<Clock::duration> limit,
                                                boost::asio::awaitable<T> op,
                                                Clock& clock = system_clock()) {
    if (!limit) co_return std::optional<T>(co_await std::move(op));
    auto waiting = bounded_wait(std::move(op), limit, clock, CancelToken());
    Waited<T> waited = co_await std::move(waiting);
    if (waited.ended == Ended::value) co_return std::move(waited.value);
    if (waited.ended == Ended::timed_out) co_return std::nullopt;
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace vortell::runtime
