// Internal: how a coroutine waits for another thread. A timer stands in for a condition variable
// that coroutines can await: parking is a wait on the timer, waking is a cancel of that wait, and
// a deadline is the timer's own expiry on the owner's clock.
//
// Every call runs under the owner's mutex (the parking inside `park` takes it itself), so "checked
// there is nothing to do" and "parked" are one step as seen by a waker: a wake-up can never fall
// between them. The one timer operation outside that mutex is the per-operation cancellation of
// the parked wait, which the timer serialises itself.
#pragma once

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/mutex.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/timer.h"

namespace vortell::runtime::detail {

namespace asio = boost::asio;

enum class Wake {
    ready,      // woken, or the condition already held when parking
    deadline,   // the deadline passed
    cancelled,  // the parked coroutine's own cancellation slot fired (nothing was consumed)
};

// One parked coroutine at a time. `owner_mu` guards the owner's state and this notifier; it and
// `clock` must outlive the notifier.
class Notifier {
public:
    using time_point = Clock::time_point;

    Notifier(Mutex& owner_mu, asio::any_io_executor ex, Clock& clock)
        : mu_(owner_mu), timer_(std::move(ex), clock) {}

    // Wakes the parked coroutine, if there is one.
    // REQUIRES: the owner's mutex is held.
    void wake_locked() {
        mu_.assert_held();
        if (parked_) {
            parked_ = false;
            woken_ = true;
            timer_.cancel();
        }
    }

    // Waits until woken, `deadline` on the owner's clock, or cancellation of the calling
    // coroutine. `ready()` is evaluated under the owner's mutex right before parking; when it
    // already holds, the coroutine does not park but still makes one trip through its executor
    // (no unbounded recursion, fair to others).
    template <class Ready>
    asio::awaitable<Wake> park(Ready ready, time_point deadline = time_point::max()) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return Wake::cancelled;

        auto initiate = [this, &ready, deadline](auto handler) {
            std::lock_guard lock(mu_);
            if (ready()) {
                timer_.async_wait(time_point::min(), std::move(handler));
            } else {
                parked_ = true;
                timer_.async_wait(deadline, std::move(handler));
            }
        };
        auto token = asio::as_tuple(asio::use_awaitable);
        auto wait = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            initiate, token);
        co_await std::move(wait);

        state = co_await asio::this_coro::cancellation_state;
        std::lock_guard lock(mu_);
        parked_ = false;
        const bool woken = std::exchange(woken_, false);
        // Cancellation wins over everything: under `||` the caller's result is thrown away, so
        // the caller must not consume anything on this path.
        if (state.cancelled() != asio::cancellation_type::none) co_return Wake::cancelled;
        if (woken || ready()) co_return Wake::ready;
        co_return Wake::deadline;
    }

private:
    Mutex& mu_;
    DeadlineTimer timer_;   // GUARDED_BY(mu_)
    bool parked_ = false;   // GUARDED_BY(mu_)
    bool woken_ = false;    // GUARDED_BY(mu_)
};

}  // namespace vortell::runtime::detail
