// Internal: the one timer every wait of the runtime parks on, following the wait's `Clock`.
//
// On the system clock it is Asio's steady timer, with no cost of its own. Any other clock (a
// `ManualClock` in tests) supplies its own timer through `Clock::make_timer`; its handlers are
// type-erased, which costs an allocation per wait and is meant for tests only.
//
// Like an Asio timer, a `DeadlineTimer` is not thread-safe: its owner serialises every call (the
// notifier does so under its owner's mutex). One wait at a time; a new wait or `cancel` ends the
// pending one with operation_aborted. A wait honours the per-operation cancellation slot of its
// handler.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/runtime/clock.h"

namespace vortell::runtime::detail {

// A timer of a clock that is not real time.
class ClockTimer {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    virtual ~ClockTimer() = default;
    // Completes `handler` on `handler_ex` (its associated executor) at `deadline` on the clock
    // (success), or with operation_aborted on `cancel`, on destruction or through the handler's
    // cancellation slot. A deadline of time_point::max() never fires and sets no timer on the
    // clock.
    virtual void async_wait(Clock::time_point deadline, boost::asio::any_io_executor handler_ex,
                            Handler handler) = 0;
    virtual void cancel() = 0;
};

class DeadlineTimer {
public:
    DeadlineTimer(boost::asio::any_io_executor ex, Clock& clock)
        : steady_(ex), clocked_(clock.make_timer(ex)), ex_(std::move(ex)) {}

    template <class Handler>
    void async_wait(Clock::time_point deadline, Handler&& handler) {
        if (clocked_) {
            boost::asio::any_io_executor handler_ex = boost::asio::get_associated_executor(handler, ex_);
            clocked_->async_wait(deadline, std::move(handler_ex), ClockTimer::Handler(std::forward<Handler>(handler)));
        } else {
            steady_.expires_at(deadline);
            steady_.async_wait(std::forward<Handler>(handler));
        }
    }

    void cancel() {
        if (clocked_) {
            clocked_->cancel();
        } else {
            steady_.cancel();
        }
    }

private:
    boost::asio::steady_timer steady_;
    std::unique_ptr<ClockTimer> clocked_;
    boost::asio::any_io_executor ex_;
};

}  // namespace vortell::runtime::detail
