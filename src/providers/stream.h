// A stream of items from one producer task to one consumer: the shape every streamed provider
// reply takes (language-model deltas, synthesised audio). A thin face over the runtime's
// channels: bounded when a client reads a provider (`bounded_stream`), or any runtime receiver
// (an unbounded `runtime::channel` when the producer must never wait for a slow consumer).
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
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/runtime/channel.h"

namespace vortell::providers {

template <class T>
class StreamSender {
public:
    StreamSender() = default;
    explicit StreamSender(runtime::BoundedSender<T> tx) : tx_(std::move(tx)) {}

    // Waits for room; false (value dropped) when the consumer is gone.
    boost::asio::awaitable<bool> send(T value) { return tx_.send(std::move(value)); }

    bool consumer_gone() const { return tx_.is_closed(); }

    void close() { tx_.close(); }

private:
    runtime::BoundedSender<T> tx_;
};

template <class T>
class Stream {
public:
    Stream() = default;
    explicit Stream(runtime::Receiver<T> rx) : rx_(std::move(rx)) {}

    // The next item; none when the producer is done and everything was taken (or the awaiting
    // coroutine was cancelled).
    boost::asio::awaitable<std::optional<T>> next() {
        auto got = co_await rx_.receive();
        if (!got) co_return std::nullopt;
        co_return std::optional<T>(std::move(*got));
    }

    // The next item by `deadline` on the stream's clock: `closed` at the end, `timed_out` when
    // nothing came in time (a later item stays queued), `cancelled` as a receive.
    boost::asio::awaitable<runtime::Outcome<T>> next_until(runtime::Clock::time_point deadline) {
        return rx_.receive_until(deadline);
    }

    explicit operator bool() const { return static_cast<bool>(rx_); }

    // Stops the producer: its next send returns false. Queued items are dropped.
    void close() { rx_ = runtime::Receiver<T>(); }

private:
    runtime::Receiver<T> rx_;
};

template <class T>
std::pair<StreamSender<T>, Stream<T>> bounded_stream(boost::asio::any_io_executor ex, std::size_t capacity,
                                                     runtime::Clock& clock = runtime::system_clock()) {
    auto [tx, rx] = runtime::bounded_channel<T>(std::move(ex), capacity, clock);
    return {StreamSender<T>(std::move(tx)), Stream<T>(std::move(rx))};
}

}  // namespace vortell::providers
