// A bounded single-producer, single-consumer channel for coroutines: the producer waits for room,
// so a fast producer cannot run ahead of a slow consumer by more than `capacity` items.
//
//   auto [tx, rx] = runtime::bounded_channel<Item>(ex, 64);
//   co_await tx.send(item);            // waits for room; false once the receiver is gone
//   auto item = co_await rx.next();    // none once the sender is gone and everything was taken
//
// The producer ends by dropping (or closing) its sender; the receiver gets the queued items,
// then the end. Dropping the receiver makes the producer's next `send` return false at once (a
// parked send is woken) and drops what was queued, which is how a consumer that loses interest
// stops the producer.
//
// Unlike `channel` (unbounded, many senders), each end here is one move-only handle, and each
// end is awaited by one coroutine at a time: on the sending side, `send` and `receiver_gone` are
// not awaited at once.
//
// g++ 12: bind an awaited result to a named local on its own line (see channel.h).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/runtime/cancel.h"
#include "platform/runtime/notifier.h"

namespace vortell::runtime {

namespace asio = boost::asio;

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;

namespace detail {

template <class T>
struct BoundedState {
    BoundedState(const asio::any_io_executor& ex, std::size_t cap)
        : capacity(cap), to_receiver(ex), to_sender(ex) {}

    std::mutex mu;
    std::deque<T> queue;  // GUARDED_BY(mu)
    const std::size_t capacity;
    bool sender_open = true;    // GUARDED_BY(mu)
    bool receiver_open = true;  // GUARDED_BY(mu)
    Notifier to_receiver;       // GUARDED_BY(mu)
    Notifier to_sender;         // GUARDED_BY(mu)
    // Made on the first `receiver_gone_token`, cancelled when the receiver goes.
    std::optional<CancelSource> gone;  // GUARDED_BY(mu)
};

}  // namespace detail

// A channel holding at most `capacity` items (0 counts as 1), whose ends park on timers of
// `ex`'s execution context.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(asio::any_io_executor ex,
                                                                std::size_t capacity) {
    auto s = std::make_shared<detail::BoundedState<T>>(ex, capacity == 0 ? 1 : capacity);
    return {BoundedSender<T>(s), BoundedReceiver<T>(std::move(s))};
}

template <class T>
class BoundedSender {
public:
    // An empty handle (as is a moved-from one); only assignment and destruction are valid on it.
    BoundedSender() = default;
    BoundedSender(BoundedSender&&) noexcept = default;
    BoundedSender& operator=(BoundedSender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~BoundedSender() { close(); }

    // Waits for room; false (value dropped) when the receiver is gone or the awaiting coroutine
    // was cancelled.
    asio::awaitable<bool> send(T value) {
        auto& s = *s_;
        auto ready = [&s] { return s.queue.size() < s.capacity || !s.receiver_open; };
        for (;;) {
            if (try_push(value)) co_return true;
            {
                std::lock_guard lock(s.mu);
                if (!s.receiver_open) co_return false;
            }
            const auto wake = co_await s.to_sender.park(s.mu, ready);
            if (wake == detail::Wake::cancelled) co_return false;
        }
    }

    // Queues `value` when there is room, without waiting; false (value dropped) when the channel
    // is full or the receiver is gone. With a capacity that is never reached, this is an
    // unbounded producer that never waits for a slow consumer.
    bool try_send(T value) { return try_push(value); }

    // True once the receiver is gone: further sends are dropped.
    bool receiver_gone() const {
        std::lock_guard lock(s_->mu);
        return !s_->receiver_open;
    }

    // Completes once the receiver is gone (or when this wait itself is cancelled).
    asio::awaitable<void> wait_receiver_gone() {
        auto& s = *s_;
        auto ready = [&s] { return !s.receiver_open; };
        for (;;) {
            {
                std::lock_guard lock(s.mu);
                if (!s.receiver_open) co_return;
            }
            const auto wake = co_await s.to_sender.park(s.mu, ready);
            if (wake == detail::Wake::cancelled) co_return;
        }
    }

    // A token cancelled once the receiver is gone (already cancelled when it is), for waits
    // that must end when nobody listens any more.
    CancelToken receiver_gone_token() {
        std::optional<CancelSource> gone;
        bool closed = false;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->gone) s_->gone.emplace();
            gone = s_->gone;
            closed = !s_->receiver_open;
        }
        if (closed) gone->cancel();
        return gone->token();
    }

    // Ends the channel: the receiver gets what was queued, then the end.
    void close() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            s_->sender_open = false;
            s_->to_receiver.wake_locked();
        }
        s_.reset();
    }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(asio::any_io_executor,
                                                                              std::size_t);
    explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : s_(std::move(s)) {}

    bool try_push(T& value) {
        std::lock_guard lock(s_->mu);
        if (!s_->receiver_open || s_->queue.size() >= s_->capacity) return false;
        s_->queue.push_back(std::move(value));
        s_->to_receiver.wake_locked();
        return true;
    }

    std::shared_ptr<detail::BoundedState<T>> s_;
};

template <class T>
class BoundedReceiver {
public:
    // An empty handle (as is a moved-from one); only assignment and destruction are valid on it.
    BoundedReceiver() = default;
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~BoundedReceiver() { close(); }

    // The next item; none when the sender is gone and everything was taken (or the awaiting
    // coroutine was cancelled, which consumes nothing).
    asio::awaitable<std::optional<T>> next() {
        auto& s = *s_;
        auto ready = [&s] { return !s.queue.empty() || !s.sender_open; };
        for (;;) {
            {
                std::lock_guard lock(s.mu);
                if (!s.queue.empty()) {
                    T v = std::move(s.queue.front());
                    s.queue.pop_front();
                    s.to_sender.wake_locked();
                    co_return std::optional<T>(std::move(v));
                }
                if (!s.sender_open) co_return std::nullopt;
            }
            const auto wake = co_await s.to_receiver.park(s.mu, ready);
            if (wake == detail::Wake::cancelled) co_return std::nullopt;
        }
    }

    // True unless the handle is empty.
    explicit operator bool() const { return s_ != nullptr; }

    // Stops the sender: its next send returns false. Queued items are dropped (outside the lock:
    // their destructors may do anything).
    void close() {
        if (!s_) return;
        std::deque<T> dropped;
        std::optional<CancelSource> gone;
        {
            std::lock_guard lock(s_->mu);
            s_->receiver_open = false;
            dropped.swap(s_->queue);
            s_->to_sender.wake_locked();
            gone = s_->gone;
        }
        // Outside the lock: the token's callbacks run right here.
        if (gone) gone->cancel();
        s_.reset();
    }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(asio::any_io_executor,
                                                                              std::size_t);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : s_(std::move(s)) {}

    std::shared_ptr<detail::BoundedState<T>> s_;
};

}  // namespace vortell::runtime
