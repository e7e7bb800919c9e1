// A drainer that the frame clock ticks, its work on the runtime (the live monitor's channel).
//
// A drainer's work may lock and allocate (the channel's listeners and their queues), and a lane's
// thread must never wait for a lock another thread holds. So the lane's job
// only looks whether there is work (`due`, atomics alone) and, on a frame when there is, nudges
// the drainer's task on the runtime without waiting (the clock's relay gives the wake-up); the
// task does the work there. A frame's work waits a pass at most for the wake-up, and costs one
// wake-up of a runtime thread, no timer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/log_impl.h"
#include "engine/live/frame_clock.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"

namespace vortell::engine {

// Runs `work` on `ex` after each frame of `frames`'s `lane` on which `due` held, until `work`
// returns false; the lane's job ends with it. `work` first runs after this returns, never inside
// it, so the caller may hold a lock that `work` takes. `due` runs on the lane's thread: atomics only, no
// lock, no allocation. `work` that throws ends, with a line naming `owner` (as the lane's job is
// named in the log), and `on_fault` is told why; one that has not returned in `kStuck` ends its
// lane's job as a stuck job would, told the same way by the clock. Once a drainer so ended has its
// work back (the work returned), `on_dropped` runs on `ex`, outside the work: an owner whose work
// is not at fault (a drain held up by a starved machine) may carry on another way there.
inline void run_on_ticks(FrameClock& frames, boost::asio::any_io_executor ex, runtime::Clock& clock, unsigned lane,
                         std::string owner, FrameClock::Fault on_fault, std::function<bool()> due,
                         std::function<bool()> work, std::function<void()> on_dropped = {}) {
    auto [tx, rx] = runtime::channel<char>(ex, clock);
    struct Shared {
        std::atomic<bool> done{false};          // the task ended, or its job was dropped
        std::atomic<std::int64_t> busy_since{0};  // [steady clock ticks] the work under way began; 0: none
    };
    auto shared = std::make_shared<Shared>();
    // A work that has not returned in `kStuck` is stuck (in its stream, say) as a job on the lane
    // would be: the lane's job is dropped for it and its owner told, and the task, should the work
    // ever return, ends there.
    auto job = [nudger = tx.nudger(frames.relay()), shared, due = std::move(due)] {
        if (shared->done.load(std::memory_order_acquire)) return false;
        if (const auto since = shared->busy_since.load(std::memory_order_acquire); since != 0) {
            const auto inside = std::chrono::steady_clock::now() -
                                std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
            if (inside >= FrameClock::kStuck) {
                shared->done.store(true, std::memory_order_release);
                throw FrameClock::JobFault(fmt::format(
                    "nu s-a întors în {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(inside).count()));
            }
            return true;  // nothing to wake while it works
        }
        if (due()) nudger.nudge();
        return true;
    };
    std::string name = owner;
    // The task holds the lane's job: when it ends (or goes with the runtime), so does the job, and
    // with it what the job holds of the runtime (the channel's timer).
    auto registration = frames.every_tick(FrameClock::Phase::drain, std::move(job), on_fault, lane, std::move(owner));
    auto task = [](runtime::Sender<char> keep, runtime::Receiver<char> wakes, std::shared_ptr<Shared> shared,
                   std::function<bool()> work, FrameClock::Fault on_fault, std::string name,
                   FrameClock::Registration registration,
                   std::function<void()> on_dropped) -> boost::asio::awaitable<void> {
        bool dropped = false;
        for (;;) {
            auto got = co_await wakes.receive();
            // A nudge ends the wait as `timed_out`; anything else: the runtime stops.
            if (got || got.error().code != runtime::Errc::timed_out) break;
            bool more = false;
            std::string why;
            shared->busy_since.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                     std::memory_order_release);
            try {
                more = work();
            } catch (const std::exception& e) {
                why = fmt::format("a aruncat: {}", e.what());
            } catch (...) {
                why = "a aruncat o excepție necunoscută";
            }
            shared->busy_since.store(0, std::memory_order_release);
            if (shared->done.load(std::memory_order_acquire)) {  // judged stuck meanwhile
                dropped = true;
                break;
            }
            if (!why.empty()) {
                logger().error("motor: {}{}golirea {}; se oprește{}", name, name.empty() ? "" : ": ", why,
                               on_fault ? ", iar apelul se încheie cu eroare" : "");
                if (on_fault) on_fault(why);
                dropped = true;
                break;
            }
            if (!more) break;
        }
        shared->done.store(true, std::memory_order_release);
        registration.reset();
        (void)keep;
        if (dropped && on_dropped) {
            try {
                on_dropped();
            } catch (const std::exception& e) {
                logger().error("motor: {}{}după golire: {}", name, name.empty() ? "" : ": ", e.what());
            }
        }
    };
    // Started from the executor's queue, never inside this call: the clock may have nudged the
    // task already, and a task started here would run its first `work` at once, on this thread,
    // under whatever lock the caller holds (the monitor's channel, taken again by its drain).
    boost::asio::post(ex, [ex, t = task(std::move(tx), std::move(rx), shared, std::move(work), std::move(on_fault),
                                        std::move(name), std::move(registration), std::move(on_dropped))]() mutable {
        boost::asio::co_spawn(ex, std::move(t), boost::asio::detached);
    });
}

}  // namespace vortell::engine
