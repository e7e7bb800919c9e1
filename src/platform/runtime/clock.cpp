/*
 * Time comes from two sources here: Asio steady timers, or a map of waits ordered by deadline that
 * moves only when advance is called. In the second case sleep_until and alarm_at put entries in
 * the map, and advance steps from deadline to deadline, fires what is due and pumps the context
 * before it looks at the map again. A fired entry is woken by cancelling an Asio timer, so its
 * code runs through its executor, not under the clock's lock. park_until races a Notifier's wait
 * against a clock's sleep.
 */
#include "platform/runtime/clock.h"

#include <atomic>

#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/notifier.h"

namespace vortell::runtime {

namespace asio = boost::asio;

Clock::duration SystemClock::asleep() const {
    timespec boot{}, mono{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) {
        return duration::zero();
    }
    const auto ns = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
    // CLOCK_BOOTTIME is read first, so on a machine that never slept the difference can be
    // negative: with 200 ns between the reads it is -200 ns, which the next line turns into zero.
    const auto slept = std::chrono::duration_cast<duration>(ns(boot) - ns(mono));
    return slept > duration::zero() ? slept : duration::zero();
}

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace {

class SteadyAlarm final : public Clock::Alarm {
public:
    SteadyAlarm(asio::any_io_executor ex, Clock::time_point deadline) : timer(std::move(ex), deadline) {}
    void cancel() override { timer.cancel(); }
    asio::steady_timer timer;
};

}  // namespace

std::unique_ptr<Clock::Alarm> SystemClock::alarm_at(time_point deadline, asio::any_io_executor ex,
                                                    std::function<void()> ring) {
    auto alarm = std::make_unique<SteadyAlarm>(std::move(ex), deadline);
    // Destroying the alarm destroys its timer, which ends the wait with an error; the check on
    // `ec` then keeps `ring` silent.
    alarm->timer.async_wait([ring = std::move(ring)](const boost::system::error_code& ec) {
        if (!ec) ring();
    });
    return alarm;
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

namespace detail {

asio::awaitable<Wake> park_until(Notifier& notifier, std::mutex& mu, std::function<bool()> ready,
                                 Clock& clock, Notifier::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto parked = [](Notifier& n, std::mutex& m, std::function<bool()> r) -> asio::awaitable<Wake> {
        co_return co_await n.park(m, std::move(r));
    };
    auto sleep = [](Clock& c, Notifier::time_point d) -> asio::awaitable<void> {
        co_await c.sleep_until(d);
    };
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, parked(notifier, mu, std::move(ready)), asio::deferred),
        asio::co_spawn(ex, sleep(clock, deadline), asio::deferred));
    // The group completes only after both operations have ended, the loser by cancellation, so
    // neither child still uses the notifier or the mutex when this resumes. `order[0]` is the
    // index of the first to finish: 0 for the park, 1 for the sleep.
    auto [order, park_error, wake, sleep_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Wake::cancelled;
    if (order[0] == 0) {
        if (park_error) std::rethrow_exception(park_error);
        co_return wake;
    }
    if (sleep_error) co_return Wake::cancelled;
    // The deadline came first; a wake-up that raced it is still seen by the caller, which looks
    // at its queue once more before reporting the timeout.
    co_return Wake::deadline;
}

}  // namespace detail

struct ManualClock::Sleeper {
    explicit Sleeper(asio::any_io_executor ex) : notifier(std::move(ex)) {}
    bool fired = false;  // GUARDED_BY(ManualClock::mu_)
    detail::Notifier notifier;
};

ManualClock::ManualClock(asio::io_context* pump) : pump_(pump) {}


ManualClock::time_point ManualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

Clock::duration ManualClock::asleep() const {
    std::lock_guard lock(mu_);
    return asleep_;
}

void ManualClock::suspend(duration d) {
    std::lock_guard lock(mu_);
    asleep_ += d;
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
}

std::optional<ManualClock::time_point> ManualClock::next_deadline() const {
    std::lock_guard lock(mu_);
    if (sleepers_.empty()) return std::nullopt;
    return sleepers_.begin()->first.first;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
    auto sleeper = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
    Key key;
    {
        std::lock_guard lock(mu_);
        if (deadline <= now_) {
            sleeper->fired = true;
        } else {
            // The sequence number separates equal deadlines: two sleeps set for 50 ms get keys
            // (50, 0) and (50, 1) and fire in that order.
            key = {deadline, next_seq_++};
            sleepers_.emplace(key, Entry{sleeper, nullptr});
        }
    }
    // `park` evaluates this under `mu_`. If another thread's advance fires the entry before the
    // coroutine parks, wake_locked finds nobody to wake, and `fired` alone ends the wait.
    auto ready = [&sleeper] { return sleeper->fired; };
    const detail::Wake wake = co_await sleeper->notifier.park(mu_, ready);
    if (wake == detail::Wake::cancelled) {
        {
            std::lock_guard lock(mu_);
            // Finds nothing when advance fired the entry before the cancellation was seen;
            // sequence numbers are not reused, so no other sleep is hit.
            sleepers_.erase(key);
        }
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// An alarm's call goes through a timer of its executor, which the ring cancels: it then reaches
// that executor the way a steady timer's call would, neither before nor after the coroutines
// woken in the same step.
struct ManualClock::Ringer {
    explicit Ringer(asio::any_io_executor ex) : timer(std::move(ex), time_point::max()) {}
    asio::steady_timer timer;  // GUARDED_BY(ManualClock::mu_)
    // Tells the handler a ring from a disarming, since both reach it as a cancelled timer. Atomic
    // because the handler reads it without the clock's lock.
    std::atomic<bool> rang{false};
    // Set (under the clock's lock) while the alarm waits in the clock's map.
    std::atomic<ManualClock*> clock{nullptr};
    Key key;
};

class ManualClock::ManualAlarm final : public Clock::Alarm {
public:
    explicit ManualAlarm(std::shared_ptr<Ringer> ringer) : ringer_(std::move(ringer)) {}
    ~ManualAlarm() override { cancel(); }
    void cancel() override {
        // A clock that rang the alarm meanwhile finds nothing to disarm. (The clock itself is
        // torn down only after its users, or clears the pointer first.)
        if (ManualClock* clock = ringer_->clock.load()) clock->disarm(ringer_->key);
    }

private:
    std::shared_ptr<Ringer> ringer_;
};

ManualClock::~ManualClock() {
    // Alarms may outlive the clock (in the frames of a context torn down after it): they then
    // no longer reach it.
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : sleepers_) {
        if (entry.ringer) entry.ringer->clock = nullptr;
    }
}

std::unique_ptr<Clock::Alarm> ManualClock::alarm_at(time_point deadline, asio::any_io_executor ex,
                                                    std::function<void()> ring) {
    auto ringer = std::make_shared<Ringer>(std::move(ex));
    std::lock_guard lock(mu_);
    // The handler keeps the ringer until it runs: at the ring, at the disarming, or never when
    // the executor's context goes first.
    ringer->timer.async_wait([ringer, ring = std::move(ring)](const boost::system::error_code&) {
        if (ringer->rang) ring();
    });
    if (deadline <= now_) {
        // Already due: nothing enters the map and `clock` stays null, so a later cancel of the
        // alarm does nothing.
        ringer->rang = true;
        ringer->timer.cancel();
    } else {
        ringer->clock = this;
        ringer->key = Key{deadline, next_seq_++};
        sleepers_.emplace(ringer->key, Entry{nullptr, ringer});
    }
    return std::make_unique<ManualAlarm>(std::move(ringer));
}

// Looks the entry up again because advance may have fired it between cancel's read of `clock` and
// this lock. Cancelling the timer queues the handler with `rang` false, so it lets go of `ring`
// without calling it.
void ManualClock::disarm(const Key& key) {
    std::lock_guard lock(mu_);
    const auto it = sleepers_.find(key);
    if (it == sleepers_.end()) return;
    Ringer& ringer = *it->second.ringer;
    ringer.clock = nullptr;
    ringer.timer.cancel();
    sleepers_.erase(it);
}

// With time at 0 and waits at 10 and 30, advance(20) sets the time to 10, fires the first and
// pumps; if the pumped code then sleeps for 5, the next round fires that at 15. Time ends at 20
// and the wait at 30 stays.
void ManualClock::advance(duration d) {
    time_point target;
    {
        std::lock_guard lock(mu_);
        target = now_ + d;
    }
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (sleepers_.empty() || sleepers_.begin()->first.first > target) {
                now_ = target;
                break;
            }
            now_ = std::max(now_, sleepers_.begin()->first.first);
            while (!sleepers_.empty() && sleepers_.begin()->first.first <= now_) {
                Entry& entry = sleepers_.begin()->second;
                if (entry.sleeper) {
                    entry.sleeper->fired = true;
                    entry.sleeper->notifier.wake_locked();
                } else {
                    entry.ringer->clock = nullptr;
                    // Set before the cancel: another thread may run the handler at once, and it
                    // would otherwise take the ring for a disarming.
                    entry.ringer->rang = true;
                    entry.ringer->timer.cancel();
                }
                sleepers_.erase(sleepers_.begin());
            }
        }
        // Called with the lock released, since woken coroutines take the same non-recursive mutex
        // in now or sleep_until.
        pump();
    }
    pump();
}

void ManualClock::pump() {
    if (!pump_) return;
    // A context that ran out of work is stopped, and poll would run nothing until it is restarted.
    if (pump_->stopped()) pump_->restart();
    while (pump_->poll() > 0) {
        if (pump_->stopped()) pump_->restart();
    }
}

}  // namespace vortell::runtime
