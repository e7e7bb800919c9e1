// An unbounded multi-producer, single-consumer channel for coroutines.
//
// Senders are cheap copyable handles; the channel closes when the last one is gone, after which
// the receiver still gets everything buffered and then `Errc::closed`. When the receiver is gone
// (or closed it), `send` returns false and drops the value, so a producer can notice that nobody
// listens any more.
//
// A sender may also `nudge` the receiver: its current or next wait ends as if its deadline had
// passed (`timed_out`), without a message. One nudge ends one wait; nudges before it coalesce. A
// loop that waits with no deadline can so be woken by a clock shared with other loops (the
// engine's frame clock wakes every session this way). A thread that must never wait nudges through
// a `Nudger` instead: it sets the nudge (an atomic flag, which the receiver's next look sees) and
// hands the wake-up, which takes the channel's lock and the timer's, to a `WakeRelay`
// (wake_relay.h). Its last reference to the channel goes the same way.
//
// Receiving is cancellable and safe to race against a timer: a receive that is cancelled (by its
// coroutine's cancellation slot, as `op || timer` and `with_timeout` do) never consumes a
// message, so a message that arrives together with the timeout stays buffered for the next
// receive. `receive_until` / `receive_for` carry their own deadline and need no racing at all.
// Their deadlines are read on the channel's `Clock` (the system clock unless one is given), so a
// loop built on them runs under a `ManualClock` in tests.
//
// Cost: a send is one lock, one deque push and, only when the receiver is parked, one timer
// cancel. No allocation per message beyond the deque's own blocks.
//
// g++ 12: bind the result to a named local on its own line,
//     auto msg = co_await rx.receive();
//     if (!msg) ...
// Using `co_await rx.receive()` directly inside a condition (`while (co_await rx.receive())`,
// `if (!(co_await ...))`) miscompiles and crashes when the coroutine resumes.
//
// Threads: senders may be used from any thread. The receiver belongs to one coroutine at a time.
// The channel must not outlive the io_context of the executor it was made with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "platform/runtime/notifier.h"
#include "platform/runtime/wake_relay.h"

namespace vortell::runtime {

namespace asio = boost::asio;

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Nudger;

namespace detail {

template <class T>
struct ChannelState final : Relayed {
    ChannelState(asio::any_io_executor ex, Clock& c) : clock(&c), notifier(std::move(ex)) {}

    // REQUIRES: mu is held.
    bool ready_locked() const {
        return !queue.empty() || senders == 0 || !receiver_open || nudged.load(std::memory_order_acquire);
    }

    // A `Nudger`'s wake-up, on the relay's thread: a receiver parked since the nudge was set wakes.
    // Nothing to do once the receiver took the nudge.
    bool relay(bool may_wait) override {
        if (!nudged.load(std::memory_order_acquire)) return true;
        std::unique_lock lock(mu, std::defer_lock);
        if (may_wait) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return false;
        }
        if (receiver_open) notifier.wake_locked();
        return true;
    }

    // Parks the receiver until there is something to take, `deadline` on `clock`, or cancellation.
    asio::awaitable<Wake> park(Clock::time_point deadline) {
        auto ready = [this] { return ready_locked(); };
        if (deadline == Clock::time_point::max() || clock->uses_steady_timers()) {
            return notifier.park(mu, ready, deadline);
        }
        return park_until(notifier, mu, ready, *clock, deadline);
    }

    Clock* clock;

    std::mutex mu;
    std::deque<T> queue;        // GUARDED_BY(mu)
    std::size_t senders = 1;    // GUARDED_BY(mu)
    bool receiver_open = true;  // GUARDED_BY(mu)
    // Set by a nudge (before its wake-up), taken by the receiver; read under `mu` when parking.
    std::atomic<bool> nudged{false};
    Notifier notifier;  // GUARDED_BY(mu)
};

}  // namespace detail

// Creates a channel whose receiver parks on a timer of `ex`'s execution context, with the
// deadlines of `receive_until` / `receive_for` read on `clock` (which must outlive the channel).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(asio::any_io_executor ex, Clock& clock = system_clock()) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::move(ex), clock);
    return {Sender<T>(state), Receiver<T>(std::move(state))};
}

template <class T>
class Sender {
public:
    // An empty handle (as is a moved-from one); only assignment and destruction are valid on it.
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`; false (and `value` dropped) when the receiver is gone or closed.
    bool send(T value) const {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_open) return false;
        state_->queue.push_back(std::move(value));
        state_->notifier.wake_locked();
        return true;
    }

    // Ends the receiver's current wait (or its next one) with `timed_out`; messages already queued
    // are still received first. No allocation.
    void nudge() const {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_open) return;
        state_->nudged.store(true, std::memory_order_release);
        state_->notifier.wake_locked();
    }

    // A handle that nudges the receiver without ever waiting, its wake-ups given on `relay`'s
    // thread. It does not count as a sender: the channel closes without it.
    Nudger<T> nudger(std::shared_ptr<WakeRelay> relay) const { return Nudger<T>(state_, std::move(relay)); }

    // True once the receiver is gone or closed: further sends are dropped.
    bool is_closed() const {
        std::lock_guard lock(state_->mu);
        return !state_->receiver_open;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(asio::any_io_executor, Clock&);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) state_->notifier.wake_locked();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Nudges a channel's receiver as `Sender::nudge` does, from a thread that must never wait (the
// frame clock's lanes): the nudge is set at once, where the receiver's next look finds it, and its
// wake-up (the channel's lock, the timer's cancel) is handed to the relay, which gives it at once
// or, while the channel's lock is busy, a millisecond later. Never waits, never allocates; its last
// reference to the channel goes on the relay's thread too (the channel's timer takes the runtime's
// lock as it goes). Copies are cheap.
template <class T>
class Nudger {
public:
    Nudger() = default;
    Nudger(const Nudger&) = default;
    Nudger(Nudger&&) noexcept = default;
    Nudger& operator=(Nudger other) noexcept {
        std::swap(state_, other.state_);
        std::swap(relay_, other.relay_);
        return *this;
    }
    ~Nudger() {
        if (state_ && relay_) relay_->release(std::move(state_));
    }

    void nudge() const noexcept {
        if (!state_ || !relay_) return;
        state_->nudged.store(true, std::memory_order_release);
        relay_->hand(state_);
    }

private:
    friend class Sender<T>;
    Nudger(std::shared_ptr<detail::ChannelState<T>> state, std::shared_ptr<WakeRelay> relay)
        : state_(std::move(state)), relay_(std::move(relay)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
    std::shared_ptr<WakeRelay> relay_;
};

template <class T>
class Receiver {
public:
    using clock = std::chrono::steady_clock;  // Clock::time_point is steady_clock's

    // An empty handle (as is a moved-from one); only assignment and destruction are valid on it.
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { abandon(); }

    // The next message. `closed` once the channel is closed and drained; `cancelled` when the
    // awaiting coroutine was cancelled (nothing is consumed then).
    asio::awaitable<Outcome<T>> receive() { return receive_until(clock::time_point::max()); }

    // As `receive`, but `timed_out` when nothing came by `deadline` (or a sender nudged). A
    // message that arrives later stays buffered.
    asio::awaitable<Outcome<T>> receive_until(clock::time_point deadline) {
        auto& s = *state_;
        for (;;) {
            if (auto got = take(); got || got.error().code != Errc::empty) co_return std::move(got);
            if (take_nudge()) co_return fail(Errc::timed_out);
            const detail::Wake wake = co_await s.park(deadline);
            if (wake == detail::Wake::cancelled) co_return fail(Errc::cancelled);
            if (wake == detail::Wake::deadline) {
                // A message that landed at the deadline is still delivered rather than left for
                // a later receive; either way nothing is lost.
                if (auto got = take(); got || got.error().code != Errc::empty) co_return std::move(got);
                co_return fail(Errc::timed_out);
            }
        }
    }

    asio::awaitable<Outcome<T>> receive_for(clock::duration timeout) {
        return receive_until(state_->clock->now() + timeout);
    }

    // A buffered message without waiting: `empty` when none is buffered and the channel is open,
    // `closed` when it is closed and drained.
    Outcome<T> try_receive() { return take(); }

    // Everything buffered now, oldest first, in one step (one lock): for a receiver far behind,
    // which can then work through its backlog and let the storage go on another thread (freeing
    // a deep backlog message by message is the receiver's thread's time, and the allocator may
    // hand memory back to the system inside one of those frees). What comes later is received
    // after it, as usual. Allocates the queue's first block afresh.
    std::deque<T> take_all() {
        std::deque<T> taken;
        std::lock_guard lock(state_->mu);
        taken.swap(state_->queue);
        return taken;
    }

    // Refuses further sends; what is buffered can still be received, then `closed`.
    void close() {
        std::lock_guard lock(state_->mu);
        state_->receiver_open = false;
    }

    // Messages buffered now.
    std::size_t size() const {
        std::lock_guard lock(state_->mu);
        return state_->queue.size();
    }

    // Whether a sender nudged since the last wait that ended on a nudge, clearing it: a loop kept
    // busy by messages (which a wait returns first) sees its nudges this way.
    bool take_nudge() { return state_->nudged.exchange(false, std::memory_order_acq_rel); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(asio::any_io_executor, Clock&);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Outcome<T> take() {
        std::unique_lock lock(state_->mu);
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        if (state_->senders == 0 || !state_->receiver_open) return fail(Errc::closed);
        return fail(Errc::empty);
    }

    // The receiver is gone: senders see the channel closed; buffered messages are dropped
    // outside the lock (their destructors may do anything).
    void abandon() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_open = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace vortell::runtime
