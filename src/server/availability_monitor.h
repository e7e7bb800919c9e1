// The availability monitor keeps the owner's view of availability current: it computes the
// record from a fresh snapshot, publishes it ("availability:status") only when something other
// than its time changed, and tells the owner on the desktop when calls have not been taken for
// 30 s for a reason the owner did not choose, and again when they are taken once more.
//
// The loop recomputes 250 ms after a wake-up (every wake-up during those 250 ms leaves one stored
// permit, so a burst of events costs one more recomputation, not one per event), every 20 s
// otherwise, and every 5 s while an outage is being timed.
//
//   notifier   down_since  alerted   entered when
//   quiet      none        false     online, partial, unconfigured, or an outage the owner chose
//   timing     set         false     an outage the owner did not choose begins
//   alerted    set         true      30 s later (the outage notice goes out)
//   recovering none        true      from alerted: partial, unconfigured or a chosen outage
// From alerted or recovering, online leads to quiet with the back-online notice; `connecting`
// changes nothing (while timing the 30 s still run).
//
// Threading: `refresh` and `wake` may be called from any thread, also while the loop runs; the
// comparison with the last record and the notifier each have their own lock, and nothing is
// published or shown while a lock is held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "server/availability.h"

namespace vortell::server::availability {

struct MonitorEnv {
    // A fresh snapshot (never fails: what cannot be read is said in the snapshot).
    std::function<Inputs()> gather;
    // "availability:status" with the record.
    std::function<void(const Availability&)> publish;
    // A desktop notice (nothing shows when the owner turned error notices off).
    std::function<Result<void>(const std::string& title, const std::string& body)> notify;
};

struct MonitorOptions {
    // The clock of the outage timing and the 250 ms settling; none: the system clock.
    runtime::Clock* clock = nullptr;
    std::chrono::milliseconds quiet_pause{20000};
    std::chrono::milliseconds timing_pause{5000};
    std::chrono::milliseconds settle{250};
    std::chrono::seconds alert_after{30};
};

class Monitor : public std::enable_shared_from_this<Monitor> {
public:
    static std::shared_ptr<Monitor> create(MonitorEnv env, MonitorOptions options = {});

    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Gathers, computes, publishes when changed and runs the notifier; returns the new record.
    Availability refresh();
    // An outage is being timed and its notice has not gone out yet.
    bool pending() const;
    // The last published record (none before the first refresh).
    std::optional<Availability> last() const;
    // Asks the loop for a recomputation (one stored permit; cheap, from any thread).
    void wake();
    // Starts the loop on `ex` the first time; later calls do nothing. It runs until `stop`.
    void start(const boost::asio::any_io_executor& ex);
    void stop();

private:
    Monitor(MonitorEnv env, MonitorOptions options);
    boost::asio::awaitable<void> loop(runtime::Receiver<int> wakes);

    struct Notifier {
        std::optional<runtime::Clock::time_point> down_since;
        bool alerted = false;
    };

    const MonitorEnv env_;
    const MonitorOptions options_;
    runtime::Clock& clock_;

    mutable std::mutex last_mu_;
    std::optional<Availability> last_;  // GUARDED_BY(last_mu_)

    mutable std::mutex notifier_mu_;
    Notifier notifier_;  // GUARDED_BY(notifier_mu_)

    std::mutex loop_mu_;
    std::optional<runtime::Sender<int>> wake_tx_;  // GUARDED_BY(loop_mu_): set once started
    bool permit_ = false;                          // GUARDED_BY(loop_mu_): a wake before the start
    runtime::CancelSource stop_;
};

}  // namespace vortell::server::availability
