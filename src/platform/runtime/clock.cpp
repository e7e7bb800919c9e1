#include "platform/runtime/clock.h"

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

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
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
ManualClock::~ManualClock() = default;

ManualClock::time_point ManualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
    auto sleeper = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
    std::pair<time_point, std::uint64_t> key;
    {
        std::lock_guard lock(mu_);
        if (deadline <= now_) {
            sleeper->fired = true;
        } else {
            key = {deadline, next_seq_++};
            sleepers_.emplace(key, sleeper);
        }
    }
    auto ready = [&sleeper] { return sleeper->fired; };
    const detail::Wake wake = co_await sleeper->notifier.park(mu_, ready);
    if (wake == detail::Wake::cancelled) {
        {
            std::lock_guard lock(mu_);
            sleepers_.erase(key);
        }
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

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
                auto& sleeper = *sleepers_.begin()->second;
                sleeper.fired = true;
                sleeper.notifier.wake_locked();
                sleepers_.erase(sleepers_.begin());
            }
        }
        pump();
    }
    pump();
}

void ManualClock::pump() {
    if (!pump_) return;
    if (pump_->stopped()) pump_->restart();
    while (pump_->poll() > 0) {
        if (pump_->stopped()) pump_->restart();
    }
}

}  // namespace vortell::runtime
