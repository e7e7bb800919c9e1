// Time as the logic sees it. Protocol and session code takes a `Clock&` instead of reading the
// system time or making timers itself, so tests can drive it with a `ManualClock` and check
// millisecond rules without sleeping.
//
// Every wait of the runtime follows the clock it was made with: `sleep_until`, the deadlines of
// channels (`channel(ex, clock)`, `receive_until`) and `with_timeout`. A loop built on them runs
// the same under a `ManualClock` as in real time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/mutex.h"

namespace vortell::runtime {

namespace detail {
class ClockTimer;
}  // namespace detail

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time.
    virtual time_point now() const = 0;

    // Completes at `deadline` (at once, after one trip through the executor, when it has
    // passed), resuming on the calling coroutine's executor. Cancellation ends it with
    // operation_aborted, like an Asio timer.
    virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

    boost::asio::awaitable<void> sleep_for(duration d) { return sleep_until(now() + d); }

    // For the runtime's own waits (timer.h): a timer that follows this clock, or null when
    // Asio's steady timer already does (real time). The clock must outlive the timer.
    virtual std::unique_ptr<detail::ClockTimer> make_timer(boost::asio::any_io_executor ex);
};

// std::chrono::steady_clock and Asio's steady timers.
class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// The process-wide system clock.
Clock& system_clock();

// A clock that moves only when told to. Timers fire in deadline order (equal deadlines in the
// order they were set), and `now()` inside a woken coroutine reads that timer's deadline.
// Timers are those of `sleep_until`, of the channels and `with_timeout` made with this clock;
// a wait without a deadline sets none.
class ManualClock final : public Clock {
public:
    // With `pump`, `advance` runs that context's ready handlers after each step, so coroutines
    // woken by one step can set new timers that later steps of the same advance fire. Without it
    // the woken coroutines run when their context next runs.
    explicit ManualClock(boost::asio::io_context* pump = nullptr);
    ~ManualClock() override;

    time_point now() const override;
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;
    std::unique_ptr<detail::ClockTimer> make_timer(boost::asio::any_io_executor ex) override;

    // Moves time forward by `d`, firing every timer due on the way.
    void advance(duration d);
    // Timers set and not yet fired or cancelled.
    std::size_t pending() const;

private:
    struct Wait;
    class Timer;
    using Key = std::pair<time_point, std::uint64_t>;  // (deadline, order of setting)

    // REQUIRES: mu_ is held.
    void complete_locked(const std::shared_ptr<Wait>& wait, bool fired);
    void pump();

    boost::asio::io_context* pump_;
    mutable Mutex mu_;
    time_point now_{};            // GUARDED_BY(mu_)
    std::uint64_t next_seq_ = 0;  // GUARDED_BY(mu_)
    std::map<Key, std::shared_ptr<Wait>> waits_;  // GUARDED_BY(mu_)
};

}  // namespace vortell::runtime
