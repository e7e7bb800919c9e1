// Time as the logic sees it. Protocol and session code takes a `Clock&` instead of reading the
// system time or making timers itself, so tests can drive it with a `ManualClock` and check
// millisecond rules without sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace vortell::runtime {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time. It does not count the time the machine spends suspended.
    virtual time_point now() const = 0;
    // The time the machine has spent suspended (asleep) so far, which `now()` leaves out: a
    // growth between two readings means it slept in between, and peers out there (a registrar's
    // expiry) counted that time.
    virtual duration asleep() const { return duration::zero(); }

    // Completes at `deadline` (at once, after one trip through the executor, when it has
    // passed), resuming on the calling coroutine's executor. Cancellation ends it with
    // operation_aborted, like an Asio timer.
    virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

    boost::asio::awaitable<void> sleep_for(duration d) { return sleep_until(now() + d); }

    // A one-shot timer that calls back instead of resuming a coroutine (see `alarm_at`).
    class Alarm {
    public:
        virtual ~Alarm() = default;
        // Disarms the alarm. A ring already under way (its deadline came and the call is queued
        // on its executor) still happens, as with an Asio timer: the called code checks whether
        // it still matters.
        virtual void cancel() = 0;
    };

    // Calls `ring` through `ex`, never inline, once `deadline` has come (at once when it has
    // passed). Dropping the alarm cancels it; it must not outlive this clock.
    virtual std::unique_ptr<Alarm> alarm_at(time_point deadline, boost::asio::any_io_executor ex,
                                            std::function<void()> ring) = 0;

    // True when this clock's time is steady_clock's, so a deadline can be left to an Asio steady
    // timer instead of a `sleep_until` of its own (one timer less per wait).
    virtual bool uses_steady_timers() const { return false; }
};

// std::chrono::steady_clock and Asio's steady timers.
class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    // CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
    duration asleep() const override;
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;
    std::unique_ptr<Alarm> alarm_at(time_point deadline, boost::asio::any_io_executor ex,
                                    std::function<void()> ring) override;
    bool uses_steady_timers() const override { return true; }
};

// The process-wide system clock.
Clock& system_clock();

// A clock that moves only when told to. Timers fire in deadline order (equal deadlines in the
// order they were set), and `now()` inside a woken coroutine reads that timer's deadline.
class ManualClock final : public Clock {
public:
    // With `pump`, `advance` runs that context's ready handlers after each step, so coroutines
    // woken by one step can set new timers that later steps of the same advance fire. Without it
    // the woken coroutines run when their context next runs.
    explicit ManualClock(boost::asio::io_context* pump = nullptr);
    ~ManualClock() override;

    time_point now() const override;
    duration asleep() const override;
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;
    // An alarm counts in `pending()` until it rings or is cancelled.
    std::unique_ptr<Alarm> alarm_at(time_point deadline, boost::asio::any_io_executor ex,
                                    std::function<void()> ring) override;

    // Moves time forward by `d`, firing every timer due on the way.
    void advance(duration d);
    // The machine sleeps for `d`: `asleep()` grows by it, `now()` stays and no timer fires.
    void suspend(duration d);
    // Timers (sleeps and alarms) set and not yet fired or cancelled.
    std::size_t pending() const;
    // The earliest deadline among them (tests: what the code under test now waits for); none
    // without any.
    std::optional<time_point> next_deadline() const;

private:
    struct Sleeper;
    struct Ringer;
    class ManualAlarm;
    using Key = std::pair<time_point, std::uint64_t>;
    // A sleeping coroutine or an alarm (one of the two).
    struct Entry {
        std::shared_ptr<Sleeper> sleeper;
        std::shared_ptr<Ringer> ringer;
    };
    void pump();
    void disarm(const Key& key);

    boost::asio::io_context* pump_;
    mutable std::mutex mu_;
    time_point now_{};  // GUARDED_BY(mu_)
    duration asleep_{};  // GUARDED_BY(mu_)
    std::uint64_t next_seq_ = 0;  // GUARDED_BY(mu_)
    // Keyed by (deadline, order of setting).
    std::map<Key, Entry> sleepers_;  // GUARDED_BY(mu_)
};

}  // namespace vortell::runtime
