// A bounded stream between one producer task and one consumer.
//
//   auto [tx, rx] = providers::bounded_stream<Item>(ex, 64);
//   co_await tx.send(item);            // waits for room; false once the consumer is gone
//   while (auto item = co_await rx.next()) ...   // none once the producer is done and drained
//
// The producer ends by dropping its sender; the consumer sees the queued items, then the end.
// Dropping the stream makes the producer's next `send` return false at once (a parked send is
// woken), which is how a consumer that loses interest stops the reading of a reply.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/runtime/notifier.h"

namespace vortell::providers {

namespace detail {
template <class T>
struct StreamState {
    StreamState(boost::asio::any_io_executor ex, std::size_t cap)
        : capacity(cap), to_consumer(ex), to_producer(ex) {}
    std::mutex mu;
    std::deque<T> queue;  // GUARDED_BY(mu)
    std::size_t capacity;
    bool producer_open = true;  // GUARDED_BY(mu)
    bool consumer_open = true;  // GUARDED_BY(mu)
    runtime::detail::Notifier to_consumer;
    runtime::detail::Notifier to_producer;
};
}  // namespace detail

template <class T>
class StreamSender {
public:
    StreamSender() = default;
    explicit StreamSender(std::shared_ptr<detail::StreamState<T>> s) : s_(std::move(s)) {}
    StreamSender(StreamSender&&) noexcept = default;
    StreamSender& operator=(StreamSender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~StreamSender() { close(); }

    // Waits for room; false (value dropped) when the consumer is gone.
    boost::asio::awaitable<bool> send(T value) {
        auto& s = *s_;
        auto ready = [&s] { return s.queue.size() < s.capacity || !s.consumer_open; };
        for (;;) {
            {
                std::lock_guard lock(s.mu);
                if (!s.consumer_open) co_return false;
                if (s.queue.size() < s.capacity) {
                    s.queue.push_back(std::move(value));
                    s.to_consumer.wake_locked();
                    co_return true;
                }
            }
            auto wake = co_await s.to_producer.park(s.mu, ready);
            if (wake == runtime::detail::Wake::cancelled) co_return false;
        }
    }

    bool consumer_gone() const {
        std::lock_guard lock(s_->mu);
        return !s_->consumer_open;
    }

    void close() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            s_->producer_open = false;
            s_->to_consumer.wake_locked();
        }
        s_.reset();
    }

private:
    std::shared_ptr<detail::StreamState<T>> s_;
};

template <class T>
class Stream {
public:
    Stream() = default;
    explicit Stream(std::shared_ptr<detail::StreamState<T>> s) : s_(std::move(s)) {}
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Stream() { close(); }

    // The next item; none when the producer is done and everything was taken (or the awaiting
    // coroutine was cancelled).
    boost::asio::awaitable<std::optional<T>> next() {
        auto& s = *s_;
        auto ready = [&s] { return !s.queue.empty() || !s.producer_open; };
        for (;;) {
            {
                std::lock_guard lock(s.mu);
                if (!s.queue.empty()) {
                    T v = std::move(s.queue.front());
                    s.queue.pop_front();
                    s.to_producer.wake_locked();
                    co_return std::optional<T>(std::move(v));
                }
                if (!s.producer_open) co_return std::nullopt;
            }
            auto wake = co_await s.to_consumer.park(s.mu, ready);
            if (wake == runtime::detail::Wake::cancelled) co_return std::nullopt;
        }
    }

    explicit operator bool() const { return s_ != nullptr; }

    // Stops the producer: its next send returns false. Queued items are dropped.
    void close() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->mu);
            s_->consumer_open = false;
            dropped.swap(s_->queue);
            s_->to_producer.wake_locked();
        }
        s_.reset();
    }

private:
    std::shared_ptr<detail::StreamState<T>> s_;
};

template <class T>
std::pair<StreamSender<T>, Stream<T>> bounded_stream(boost::asio::any_io_executor ex, std::size_t capacity) {
    auto s = std::make_shared<detail::StreamState<T>>(std::move(ex), capacity == 0 ? 1 : capacity);
    return {StreamSender<T>(s), Stream<T>(s)};
}

}  // namespace vortell::providers
