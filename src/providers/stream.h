// The stream of items a provider hands its caller: the runtime's bounded channel under the
// providers' names.
//
//   auto [tx, rx] = providers::bounded_stream<Item>(ex, 64);
//   co_await tx.send(item);            // waits for room; false once the consumer is gone
//   auto item = co_await rx.next();    // none once the producer is done and drained
//
// The producer ends by dropping its sender; the consumer sees the queued items, then the end.
// Dropping the stream makes the producer's next `send` return false at once (a parked send is
// woken), which is how a consumer that loses interest stops the reading of a reply.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/runtime/bounded_channel.h"

namespace vortell::providers {

template <class T>
using StreamSender = runtime::BoundedSender<T>;
template <class T>
using Stream = runtime::BoundedReceiver<T>;

template <class T>
std::pair<StreamSender<T>, Stream<T>> bounded_stream(boost::asio::any_io_executor ex, std::size_t capacity) {
    return runtime::bounded_channel<T>(std::move(ex), capacity);
}

}  // namespace vortell::providers
