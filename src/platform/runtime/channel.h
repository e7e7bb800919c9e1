// Channels between coroutines: one receiver, and either many cheap senders (`channel`, unbounded)
// or one sender that waits for room (`bounded_channel`).
//
//   auto [tx, rx] = runtime::channel<Msg>(ex, clock);          // unbounded, many senders
//   tx.send(msg);                                               // never waits
//   auto [btx, brx] = runtime::bounded_channel<Item>(ex, 64);  // at most 64 queued
//   co_await btx.send(item);                                    // waits for room
//   auto msg = co_await rx.receive_for(20ms);                   // value, or timed_out/closed/...
//
// Closing: senders are handles; the channel closes when the last one is gone, after which the
// receiver still gets everything buffered and then `Errc::closed`. When the receiver is gone (or
// closed it), sends return false and drop the value, so a producer notices that nobody listens
// any more; `receiver_gone()` turns that into a `CancelToken` (hand it to `runtime::spawn` and
// the producer task is cancelled at whatever it awaits).
//
// Deadlines: `receive_until` / `receive_for` follow the channel's `Clock`, so a loop built on them
// runs under a `ManualClock` exactly as in real time. They need no racing and cost nothing beyond
// the wait itself: use them on per-frame paths.
//
// Receiving is cancellable and safe to race against a timer: a receive that is cancelled (by its
// coroutine's cancellation slot, as `op || timer` and `with_timeout` do) never consumes a
// message, so a message that arrives together with the timeout stays buffered for the next
// receive.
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
// Threads: senders may be used from any thread. The receiver, and a bounded sender, belong to one
// coroutine at a time. The channel must not outlive the io_context of its executor or its clock.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/mutex.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "platform/runtime/notifier.h"

namespace vortell::runtime {

namespace asio = boost::asio;

template <class T>
class Sender;
template <class T>
class BoundedSender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    ChannelState(asio::any_io_executor ex, Clock& c, std::size_t cap)
        : clock(c), capacity(cap), to_receiver(mu, ex, c), to_sender(mu, ex, c) {}

    // REQUIRES: mu is held.
    bool ready_locked() const {
        mu.assert_held();
        return !queue.empty() || senders == 0 || !receiver_open;
    }
    // REQUIRES: mu is held.
    bool room_locked() const {
        mu.assert_held();
        return queue.size() < capacity || !receiver_open;
    }

    // The receiver is gone or closed: senders are told, a parked bounded sender is woken.
    void refuse_sends() {
        std::optional<CancelSource> told;
        {
            std::lock_guard lock(mu);
            receiver_open = false;
            to_sender.wake_locked();
            told = gone;
        }
        if (told) told->cancel();  // runs callbacks: never under mu
    }

    CancelToken receiver_gone() {
        CancelSource source;
        bool closed = false;
        {
            std::lock_guard lock(mu);
            if (!gone) gone.emplace();
            source = *gone;
            closed = !receiver_open;
        }
        if (closed) source.cancel();
        return source.token();
    }

    mutable Mutex mu;
    Clock& clock;
    const std::size_t capacity;               // max() for an unbounded channel
    std::deque<T> queue;                      // GUARDED_BY(mu)
    std::size_t senders = 1;                  // GUARDED_BY(mu)
    bool receiver_open = true;                // GUARDED_BY(mu)
    std::optional<CancelSource> gone;         // GUARDED_BY(mu); made on the first request
    Notifier to_receiver;                     // GUARDED_BY(mu)
    Notifier to_sender;                       // GUARDED_BY(mu); bounded channels only
};

}  // namespace detail

// An unbounded channel whose receiver parks on a timer of `ex`'s execution context and whose
// deadlines follow `clock`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(asio::any_io_executor ex, Clock& clock = system_clock()) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::move(ex), clock,
                                                            std::numeric_limits<std::size_t>::max());
    return {Sender<T>(state), Receiver<T>(std::move(state))};
}

// A channel that holds at most `capacity` values (at least 1) for one sender that waits for room.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(asio::any_io_executor ex, std::size_t capacity,
                                                         Clock& clock = system_clock()) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::move(ex), clock, capacity == 0 ? 1 : capacity);
    return {BoundedSender<T>(state), Receiver<T>(std::move(state))};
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
        state_->to_receiver.wake_locked();
        return true;
    }

    // True once the receiver is gone or closed: further sends are dropped.
    bool is_closed() const {
        std::lock_guard lock(state_->mu);
        return !state_->receiver_open;
    }

    // Cancelled once the receiver is gone or closed.
    CancelToken receiver_gone() const { return state_->receiver_gone(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(asio::any_io_executor, Clock&);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) state_->to_receiver.wake_locked();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one sender of a bounded channel. Dropping it (or `close`) ends the channel.
template <class T>
class BoundedSender {
public:
    BoundedSender() = default;
    BoundedSender(BoundedSender&&) noexcept = default;
    BoundedSender& operator=(BoundedSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~BoundedSender() { close(); }

    // Waits for room, then queues `value`. False (and `value` dropped) when the receiver is gone
    // or closed, or when the calling coroutine is cancelled while it waits.
    asio::awaitable<bool> send(T value) {
        auto& s = *state_;
        for (;;) {
            {
                std::lock_guard lock(s.mu);
                if (!s.receiver_open) co_return false;
                if (s.queue.size() < s.capacity) {
                    s.queue.push_back(std::move(value));
                    s.to_receiver.wake_locked();
                    co_return true;
                }
            }
            const detail::Wake wake = co_await s.to_sender.park([&s] { return s.room_locked(); });
            if (wake == detail::Wake::cancelled) co_return false;
        }
    }

    // Queues `value` only when there is room now: `full` (value dropped) when there is none,
    // `closed` when the receiver is gone. For what may be lost (level meters), never for what
    // may not.
    Outcome<void> try_send(T value) {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_open) return fail(Errc::closed);
        if (state_->queue.size() >= state_->capacity) return fail(Errc::full);
        state_->queue.push_back(std::move(value));
        state_->to_receiver.wake_locked();
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mu);
        return !state_->receiver_open;
    }

    // Cancelled once the receiver is gone or closed.
    CancelToken receiver_gone() const { return state_->receiver_gone(); }

    // Ends the channel: the receiver gets what is queued, then `closed`.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->senders = 0;
            state_->to_receiver.wake_locked();
        }
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    friend std::pair<BoundedSender<T>, Receiver<T>> bounded_channel<T>(asio::any_io_executor, std::size_t, Clock&);
    explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    using time_point = Clock::time_point;
    using duration = Clock::duration;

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
    asio::awaitable<Outcome<T>> receive() { return receive_until(time_point::max()); }

    // As `receive`, but `timed_out` when nothing came by `deadline` on the channel's clock. A
    // message that arrives later stays buffered.
    asio::awaitable<Outcome<T>> receive_until(time_point deadline) {
        auto& s = *state_;
        for (;;) {
            if (auto got = take(); got || got.error().code != Errc::empty) co_return std::move(got);
            const detail::Wake wake = co_await s.to_receiver.park([&s] { return s.ready_locked(); }, deadline);
            if (wake == detail::Wake::cancelled) co_return fail(Errc::cancelled);
            if (wake == detail::Wake::deadline) {
                // A message that landed at the deadline is still delivered rather than left for
                // a later receive; either way nothing is lost.
                if (auto got = take(); got || got.error().code != Errc::empty) co_return std::move(got);
                co_return fail(Errc::timed_out);
            }
        }
    }

    // `receive_until(now + timeout)` on the channel's clock.
    asio::awaitable<Outcome<T>> receive_for(duration timeout) {
        const time_point now = state_->clock.now();
        const time_point deadline = timeout >= time_point::max() - now ? time_point::max() : now + timeout;
        return receive_until(deadline);
    }

    // A buffered message without waiting: `empty` when none is buffered and the channel is open,
    // `closed` when it is closed and drained.
    Outcome<T> try_receive() { return take(); }

    // Refuses further sends; what is buffered can still be received, then `closed`.
    void close() { state_->refuse_sends(); }

    // Messages buffered now.
    std::size_t size() const {
        std::lock_guard lock(state_->mu);
        return state_->queue.size();
    }

    // The channel's clock.
    Clock& clock() const { return state_->clock; }

    explicit operator bool() const { return state_ != nullptr; }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(asio::any_io_executor, Clock&);
    friend std::pair<BoundedSender<T>, Receiver<T>> bounded_channel<T>(asio::any_io_executor, std::size_t, Clock&);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Outcome<T> take() {
        std::lock_guard lock(state_->mu);
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            state_->to_sender.wake_locked();
            return value;
        }
        if (state_->senders == 0 || !state_->receiver_open) return fail(Errc::closed);
        return fail(Errc::empty);
    }

    // The receiver is gone: senders see the channel closed; buffered messages are dropped
    // outside the lock (their destructors may do anything).
    void abandon() {
        if (!state_) return;
        state_->refuse_sends();
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace vortell::runtime
