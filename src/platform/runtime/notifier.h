// Internal: how a coroutine waits for another thread. A steady timer stands in for a condition
// variable that coroutines can await: parking is an async_wait, waking is a cancel of that wait.
//
// Every call runs under the owner's mutex (the parking inside `park` takes it itself), so "checked
// there is nothing to do" and "parked" are one step as seen by a waker: a wake-up can never fall
// between them. The one timer operation outside that mutex is Asio's own per-operation
// cancellation, which Asio serialises internally.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vortell::runtime {
class Clock;
}

namespace vortell::runtime::detail {

namespace asio = boost::asio;

enum class Wake {
    ready,      // woken, or the condition already held when parking
    deadline,   // the deadline passed
    cancelled,  // the parked coroutine's own cancellation slot fired (nothing was consumed)
};

// One parked coroutine at a time.
class Notifier {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit Notifier(asio::any_io_executor ex) : timer_(std::move(ex)) {}

    // Wakes the parked coroutine, if there is one.
    // REQUIRES: the owner's mutex is held.
    void wake_locked() {
        if (parked_) {
            parked_ = false;
            woken_ = true;
            timer_.cancel();
        }
    }

    // Waits until woken, `deadline`, or cancellation of the calling coroutine. `ready()` is
    // evaluated under `mu` right before parking; when it already holds, the coroutine does not
    // park but still makes one trip through its executor (no unbounded recursion, fair to others).
    template <class Ready>
    asio::awaitable<Wake> park(std::mutex& mu, Ready ready,
                               time_point deadline = time_point::max()) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return Wake::cancelled;

        auto initiate = [this, &mu, &ready, deadline](auto handler) {
            std::lock_guard lock(mu);
            if (ready()) {
                timer_.expires_at(time_point::min());
            } else {
                timer_.expires_at(deadline);
                parked_ = true;
            }
            timer_.async_wait(std::move(handler));
        };
        auto token = asio::as_tuple(asio::use_awaitable);
        auto wait = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            initiate, token);
        co_await std::move(wait);

        state = co_await asio::this_coro::cancellation_state;
        std::lock_guard lock(mu);
        parked_ = false;
        const bool woken = std::exchange(woken_, false);
        // Cancellation wins over everything: under `||` the caller's result is thrown away, so
        // the caller must not consume anything on this path.
        if (state.cancelled() != asio::cancellation_type::none) co_return Wake::cancelled;
        if (woken || ready()) co_return Wake::ready;
        co_return Wake::deadline;
    }

private:
    asio::steady_timer timer_;
    bool parked_ = false;  // GUARDED_BY(owner's mutex)
    bool woken_ = false;   // GUARDED_BY(owner's mutex)
};

// As `park`, with `deadline` read on `clock` rather than on the steady clock: the wait races a
// `clock.sleep_until(deadline)`. For clocks that do not use steady timers (a ManualClock in
// tests); with the system clock, `Notifier::park` alone does the same with one timer.
asio::awaitable<Wake> park_until(Notifier& notifier, std::mutex& mu, std::function<bool()> ready,
                                 Clock& clock, Notifier::time_point deadline);

}  // namespace vortell::runtime::detail
