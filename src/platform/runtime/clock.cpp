#include "platform/runtime/clock.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/timer.h"

namespace vortell::runtime {

namespace asio = boost::asio;

std::unique_ptr<detail::ClockTimer> Clock::make_timer(asio::any_io_executor) { return nullptr; }

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

// ---- ManualClock ------------------------------------------------------------------------------
//
// A wait is one pending handler. It leaves `waits_` when it fires, is cancelled or its timer goes;
// its handler is then posted to the handler's own executor, where the cancellation slot is
// cleared before the handler runs (slots are used from that executor only).

struct ManualClock::Wait {
    detail::ClockTimer::Handler handler;
    asio::any_io_executor ex;              // where the handler completes
    asio::cancellation_slot slot;          // the handler's, cleared before it runs
    std::optional<Key> key;                // set while it waits in `waits_`
    bool done = false;                     // GUARDED_BY(ManualClock::mu_)
};

class ManualClock::Timer final : public detail::ClockTimer {
public:
    explicit Timer(ManualClock& clock) : clock_(clock) {}
    ~Timer() override { cancel(); }

    void async_wait(time_point deadline, asio::any_io_executor handler_ex, Handler handler) override {
        auto wait = std::make_shared<Wait>();
        wait->ex = std::move(handler_ex);
        wait->slot = asio::get_associated_cancellation_slot(handler);
        wait->handler.swap(handler);  // Asio 1.81's move assignment recurses: never assign one
        // The slot is filled before the wait can complete: its completion clears it again.
        if (wait->slot.is_connected()) {
            std::weak_ptr<Wait> weak = wait;
            wait->slot.assign([&clock = clock_, weak](asio::cancellation_type) {
                auto w = weak.lock();
                if (!w) return;
                std::lock_guard lock(clock.mu_);
                clock.complete_locked(w, false);
            });
        }
        std::lock_guard lock(clock_.mu_);
        if (current_) clock_.complete_locked(current_, false);
        current_ = wait;
        if (wait->done) return;  // cancelled through its slot already
        if (deadline <= clock_.now_) {
            clock_.complete_locked(wait, true);
        } else if (deadline != time_point::max()) {
            wait->key = Key{deadline, clock_.next_seq_++};
            clock_.waits_.emplace(*wait->key, wait);
        }
    }

    void cancel() override {
        std::lock_guard lock(clock_.mu_);
        if (current_) clock_.complete_locked(current_, false);
        current_.reset();
    }

private:
    ManualClock& clock_;
    std::shared_ptr<Wait> current_;  // GUARDED_BY(clock_.mu_)
};

ManualClock::ManualClock(asio::io_context* pump) : pump_(pump) {}
ManualClock::~ManualClock() = default;

ManualClock::time_point ManualClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(mu_);
    return waits_.size();
}

std::unique_ptr<detail::ClockTimer> ManualClock::make_timer(asio::any_io_executor ex) {
    (void)ex;  // handlers complete on their own executors
    return std::make_unique<Timer>(*this);
}

void ManualClock::complete_locked(const std::shared_ptr<Wait>& wait, bool fired) {
    mu_.assert_held();
    if (wait->done) return;
    wait->done = true;
    if (wait->key) waits_.erase(*wait->key);
    const auto ec = fired ? boost::system::error_code() : boost::system::error_code(asio::error::operation_aborted);
    // Posted, never run here: the handler resumes a coroutine, which must not run under mu_.
    asio::post(wait->ex, [wait, ec]() mutable {
        wait->slot.clear();
        auto handler = std::move(wait->handler);
        std::move(handler)(ec);
    });
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
    Timer timer(*this);
    auto initiate = [&timer, deadline](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        timer.async_wait(deadline, std::move(ex), std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    if (ec) throw boost::system::system_error(ec);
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
            if (waits_.empty() || waits_.begin()->first.first > target) {
                now_ = target;
                break;
            }
            now_ = std::max(now_, waits_.begin()->first.first);
            while (!waits_.empty() && waits_.begin()->first.first <= now_) {
                auto wait = waits_.begin()->second;
                complete_locked(wait, true);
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
