// The relay that does, for threads that must never wait, what may wait: the wake-ups a frame
// clock's lane hands it and the last references it lets go.
#include "platform/runtime/wake_relay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/channel.h"
#include "thread_times.h"
#include "wait.h"

namespace vortell::runtime {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using vortell::test::eventually;

// Something handed over: its lock is busy while `busy` holds; where its last reference went.
struct Probe final : Relayed {
    std::atomic<bool> busy{false};
    std::atomic<int> tries{0}, done{0};
    std::shared_ptr<std::atomic<pid_t>> gone_on;
    explicit Probe(std::shared_ptr<std::atomic<pid_t>> where) : gone_on(std::move(where)) {}
    ~Probe() override { gone_on->store(test::this_thread_tid()); }
    bool relay(bool) override {
        ++tries;
        if (busy.load()) return false;
        ++done;
        return true;
    }
};

// A handed item whose lock is busy is tried again until it is free, and relayed once then; one
// handed again and again while it waits is relayed once; the relay's reference, the last one
// here, goes on the relay's own thread ("vortell-wake"), not on the thread that handed it.
TEST(WakeRelay, RelaysOnceWhateverIsHandedRetryingABusyLockAndLetsGoOnItsThread) {
    auto relay = WakeRelay::start();
    auto gone_on = std::make_shared<std::atomic<pid_t>>(0);
    auto probe = std::make_shared<Probe>(gone_on);
    Probe* p = probe.get();
    p->busy = true;
    relay->hand(probe);
    ASSERT_TRUE(eventually([&] { return p->tries.load() >= 3; }));  // tried again while busy
    EXPECT_EQ(p->done.load(), 0);
    p->busy = false;
    ASSERT_TRUE(eventually([&] { return p->done.load() == 1; }));

    // Handed while it waits to be relayed, it is relayed once for all of them.
    p->busy = true;
    for (int i = 0; i < 50; ++i) relay->hand(probe);
    ASSERT_TRUE(eventually([&] { return p->tries.load() >= 6; }));
    p->busy = false;
    ASSERT_TRUE(eventually([&] { return p->done.load() == 2; }));

    // The relay's last reference.
    relay->hand(std::move(probe));
    ASSERT_TRUE(eventually([&] { return gone_on->load() != 0; }));
    const auto relay_threads = test::threads_named("vortell-wake");
    ASSERT_EQ(relay_threads.size(), 1u);
    EXPECT_EQ(gone_on->load(), relay_threads[0]);
    relay->stop();
    EXPECT_TRUE(test::threads_named("vortell-wake").empty());
}

// A value whose move, the first time, waits until the test lets it go: a send of it holds the
// channel's lock until then (the queue takes it under the lock).
struct Held {
    struct Gate {
        std::mutex mu;
        bool open = false;
        std::atomic<bool> entered{false};
        std::condition_variable cv;
    };
    std::shared_ptr<Gate> gate;
    int value = 0;
    Held(std::shared_ptr<Gate> g, int v) : gate(std::move(g)), value(v) {}
    Held(Held&& other) noexcept : value(other.value) {
        if (auto g = std::exchange(other.gate, nullptr)) {
            g->entered = true;
            std::unique_lock lock(g->mu);
            g->cv.wait(lock, [&] { return g->open; });
        }
    }
    Held& operator=(Held&&) = default;
};

// A thread that must never wait nudges a parked receiver through a `Nudger`: the nudge returns
// while another thread holds the channel's lock (a send whose value is still being queued), and
// the receiver wakes by the relay's wake-up. A nudger is no sender: the channel closes without it.
TEST(WakeRelay, ANudgerNeverWaitsForTheChannelsLock) {
    auto relay = WakeRelay::start();
    asio::io_context io;
    auto busy = asio::make_work_guard(io);  // polled on this thread, never out of work
    auto [tx, rx] = channel<Held>(io.get_executor());
    const Nudger<Held> nudger = tx.nudger(relay);

    // Parked, then woken by the nudge alone.
    std::optional<Outcome<Held>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await rx.receive()); }, asio::detached);
    io.poll();
    ASSERT_FALSE(got.has_value());
    nudger.nudge();
    ASSERT_TRUE(eventually([&] {
        io.poll();
        return got.has_value();
    }));
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().code, Errc::timed_out);

    // The lock held by a send: the nudge does not wait for it.
    got.reset();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.emplace(co_await rx.receive()); }, asio::detached);
    io.poll();
    auto gate = std::make_shared<Held::Gate>();
    std::thread sender([&tx = tx, gate] { tx.send(Held(gate, 7)); });
    ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
    std::atomic<bool> returned{false};
    std::thread lane([&] {
        nudger.nudge();
        returned = true;
    });
    const bool while_held = eventually([&] { return returned.load(); });
    {
        std::lock_guard lock(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    sender.join();
    lane.join();
    EXPECT_TRUE(while_held) << "the nudge waited for the channel's lock";
    ASSERT_TRUE(eventually([&] {
        io.poll();
        return got.has_value();
    }));
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->value, 7);
    EXPECT_EQ(rx.try_receive().error().code, Errc::empty);
    EXPECT_TRUE(rx.take_nudge());  // the nudge is still there for the receiver's next look

    // The last sender gone, the channel closes though the nudger remains.
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive().error().code, Errc::closed);
    relay->stop();
}

}  // namespace
}  // namespace vortell::runtime
