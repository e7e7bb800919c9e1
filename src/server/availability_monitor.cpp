/*
 * Recomputes the availability record in rounds, passes it on when it differs, and turns a lasting
 * outage into one desktop notice and its end into another. `create` gives a shared monitor,
 * `start` launches the loop once, and each round calls `refresh`, then asks `pending` how long to
 * wait; `wake` cuts that wait short through a channel. `refresh` takes `last_mu_` and
 * `notifier_mu_` one after the other, not together, and runs the callbacks with neither held.
 */
#include "server/availability_monitor.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.h"
#include "platform/runtime/runtime.h"
#include "server/availability_texts.h"
#include "server/log_impl.h"

namespace vortell::server::availability {

namespace asio = boost::asio;

namespace {

// The exception a wait throws when its task was cancelled.
bool cancelled(std::exception_ptr e) {
    // `e` must not be null here, because rethrowing a null pointer is undefined; the handler in
    // `start` tests it first.
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The constructor is private, so `std::make_shared` can't reach it; a shared owner is needed
// because `loop` calls `shared_from_this`.
std::shared_ptr<Monitor> Monitor::create(MonitorEnv env, MonitorOptions options) {
    return std::shared_ptr<Monitor>(new Monitor(std::move(env), std::move(options)));
}

Monitor::Monitor(MonitorEnv env, MonitorOptions options)
    : env_(std::move(env)),
      options_(options),
      clock_(options.clock ? *options.clock : runtime::system_clock()) {}

Availability Monitor::refresh() {
    Availability now = compute(env_.gather());
    bool changed = false;
    {
        std::lock_guard lock(last_mu_);
        changed = !last_ || !last_->same_as(now);
        // Stored even when only `checked_at` moved, so `last` gives the newest time although
        // nothing was published.
        last_ = now;
    }
    if (changed && env_.publish) env_.publish(now);

    struct Notice {
        const i18n::Text* title;
        std::string body;
    };
    std::optional<Notice> notice;
    {
        std::lock_guard lock(notifier_mu_);
        Notifier& n = notifier_;
        bool timing = false;
        switch (now.level) {
            case AvailabilityLevel::online:
                n.down_since.reset();
                if (n.alerted) {
                    // Only online clears `alerted`: after a notice, going from offline to partial
                    // and back to offline brings no second one.
                    n.alerted = false;
                    notice = Notice{&texts::kBackTitle, now.reason};
                }
                break;
            case AvailabilityLevel::connecting: timing = n.down_since.has_value(); break;
            case AvailabilityLevel::offline:
                if (now.intentional) {
                    n.down_since.reset();
                } else {
                    if (!n.down_since) n.down_since = clock_.now();
                    timing = true;
                }
                break;
            case AvailabilityLevel::partial:
            case AvailabilityLevel::unconfigured: n.down_since.reset(); break;
        }
        // `timing` is true only while `down_since` is set, so the dereference holds. With 5 s
        // rounds, an outage first seen at 0 s is announced at about 30 s; one that turns online at
        // 20 s brings no notice.
        if (timing && !n.alerted && clock_.now() - *n.down_since >= options_.alert_after) {
            n.alerted = true;
            notice = Notice{&texts::kOutageTitle, now.reason};
        }
    }
    if (notice) {
        const std::string title = notice->title->str();
        logger().info("disponibilitate: {} — {}", title, notice->body);
        if (env_.notify) {
            if (auto shown = env_.notify(title, notice->body); !shown)
                logger().warn("notificare: {}", shown.error().text());
        }
    }
    return now;
}

bool Monitor::pending() const {
    std::lock_guard lock(notifier_mu_);
    return notifier_.down_since && !notifier_.alerted;
}

std::optional<Availability> Monitor::last() const {
    std::lock_guard lock(last_mu_);
    return last_;
}

void Monitor::wake() {
    std::lock_guard lock(loop_mu_);
    if (wake_tx_) (void)wake_tx_->send(1);
    else permit_ = true;
}

void Monitor::start(const asio::any_io_executor& ex) {
    runtime::Receiver<int> rx;
    {
        std::lock_guard lock(loop_mu_);
        if (wake_tx_) return;
        auto [tx, receiver] = runtime::channel<int>(ex);
        // Replays an early wake into the channel, the only place `loop` looks for one.
        if (permit_) (void)tx.send(1);
        wake_tx_ = std::move(tx);
        rx = std::move(receiver);
    }
    // A stop the application asked for (`stop`, at shutdown) cancels the loop's wait: that is its
    // ordinary end, not an error.
    runtime::spawn(ex, loop(std::move(rx)), stop_.token(), [](std::exception_ptr e) {
        if (e && !cancelled(e)) logger().error("disponibilitate: bucla s-a oprit neașteptat");
    });
}

void Monitor::stop() { stop_.cancel(); }

asio::awaitable<void> Monitor::loop(runtime::Receiver<int> wakes) {
    // Holds the monitor while the loop runs (until `stop` or the runtime ends).
    auto self = shared_from_this();
    auto drained = [&wakes] {
        bool any = false;
        while (wakes.try_receive()) any = true;
        return any;
    };
    bool permit = false;
    for (;;) {
        refresh();
        const auto pause = pending() ? options_.timing_pause : options_.quiet_pause;
        bool woken = permit;
        if (!woken) {
            // This wait runs on the steady clock, not on `clock_`, so a substituted clock doesn't
            // shorten it. A timeout means an ordinary periodic round.
            auto got = co_await wakes.receive_until(std::chrono::steady_clock::now() + pause);
            if (!got && got.error().code != runtime::Errc::timed_out) co_return;  // cancelled or closed
            woken = got.has_value();
        }
        if (woken) {
            // A wake at 0 ms and three more by 200 ms give two rounds, at about 250 and 500 ms:
            // the later three collapse into `permit`, which skips the next wait.
            auto settle = clock_.sleep_for(options_.settle);
            co_await std::move(settle);
            // Everything that came meanwhile is one stored permit.
            permit = drained();
        } else {
            permit = false;
        }
        if (stop_.cancelled()) co_return;
    }
}

}  // namespace vortell::server::availability
