// Channel throughput: how much one message costs on the runtime's channel, with the receiver
// always busy (no parking) and with the receiver parked on every message (one wake-up each).
// Bounded waits: what one wait with a deadline (and a stop token) costs around an operation that
// is ready at once, against the parallel-group race it replaced (kept here as the baseline).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/timeout.h"

namespace {

namespace asio = boost::asio;
namespace runtime = vortell::runtime;
using vortell::runtime::channel;
using vortell::runtime::Receiver;

// Sends a batch, then drains it with try_receive: the lock + deque cost alone.
void BM_ChannelSendTryReceive(benchmark::State& state) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(io.get_executor());
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) tx.send(i);
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(rx.try_receive());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ChannelSendTryReceive)->Arg(1)->Arg(64)->Arg(1024);

asio::awaitable<void> drain(Receiver<int>& rx, long& count) {
    for (;;) {
        auto msg = co_await rx.receive();  // named: see channel.h on g++ 12
        if (!msg) break;
        ++count;
    }
}

// A producer thread against a coroutine receiver on its own thread: includes parking and
// waking whenever the receiver catches up.
void BM_ChannelCrossThread(benchmark::State& state) {
    const long n = state.range(0);
    for (auto _ : state) {
        asio::io_context io;
        auto [tx, rx] = channel<int>(io.get_executor());
        long count = 0;
        asio::co_spawn(io, drain(rx, count), asio::detached);
        std::thread consumer([&io] { io.run(); });
        {
            auto sender = std::move(tx);
            for (long i = 0; i < n; ++i) sender.send(static_cast<int>(i));
        }
        consumer.join();
        if (count != n) state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelCrossThread)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- bounded waits ----------------------------------------------------------------------------

// The former per-wait race: a strand, a racing coroutine, and a parallel group of the operation
// and one co_spawned coroutine per other racer (a clock sleep, and a stop wait in the reply
// stream's form).
namespace former {

template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return std::optional<T>(co_await std::move(op));
}

asio::awaitable<void> quiet(asio::awaitable<void> op) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(op);
}

template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, asio::awaitable<void> sleep) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, wrap(std::move(op)), asio::deferred),
                                                         asio::co_spawn(ex, quiet(std::move(sleep)), asio::deferred));
    auto [order, op_error, value, sleep_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) co_return std::move(value);
    co_return std::nullopt;
}

template <class T>
asio::awaitable<std::optional<T>> race3(asio::awaitable<T> op, asio::awaitable<void> sleep,
                                        asio::awaitable<void> stop) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, wrap(std::move(op)), asio::deferred),
                                                         asio::co_spawn(ex, quiet(std::move(sleep)), asio::deferred),
                                                         asio::co_spawn(ex, quiet(std::move(stop)), asio::deferred));
    auto [order, op_error, value, sleep_error, stop_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) co_return std::move(value);
    co_return std::nullopt;
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, runtime::Clock::duration limit,
                                               const runtime::CancelToken* stop) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto sleep = runtime::system_clock().sleep_for(limit);
    if (!stop) co_return co_await asio::co_spawn(strand, race(std::move(op), std::move(sleep)), asio::use_awaitable);
    co_return co_await asio::co_spawn(strand, race3(std::move(op), std::move(sleep), stop->wait()), asio::use_awaitable);
}

}  // namespace former

asio::awaitable<int> ready_now() { co_return 1; }

enum Form { kFormer = 0, kBounded = 1 };

asio::awaitable<void> waits(Form form, bool with_stop, long n, long& ok) {
    runtime::CancelSource stop;
    const runtime::CancelToken token = stop.token();
    for (long i = 0; i < n; ++i) {
        if (form == kFormer) {
            auto waiting = former::with_timeout(ready_now(), std::chrono::seconds(5), with_stop ? &token : nullptr);
            auto got = co_await std::move(waiting);
            if (got) ++ok;
        } else {
            // Named, and awaited on a line of its own: see timeout.h on g++ 12.
            runtime::CancelToken stop_token = with_stop ? token : runtime::CancelToken();
            auto waiting = runtime::bounded_wait(ready_now(), std::chrono::seconds(5), runtime::system_clock(),
                                                 std::move(stop_token));
            runtime::Waited<int> got = co_await std::move(waiting);
            if (got.ended == runtime::Ended::value) ++ok;
        }
    }
}

// Arg 0: the former race or `bounded_wait`; arg 1: with a stop token (the reply stream's form);
// arg 2: the waiting coroutine runs on a strand (as call sessions do) rather than on the bare
// context.
void BM_BoundedWait(benchmark::State& state) {
    const auto form = static_cast<Form>(state.range(0));
    const bool with_stop = state.range(1) != 0;
    const bool on_strand = state.range(2) != 0;
    constexpr long kBatch = 1000;
    asio::io_context io;
    for (auto _ : state) {
        long ok = 0;
        if (on_strand) {
            asio::co_spawn(asio::make_strand(io), waits(form, with_stop, kBatch, ok), asio::detached);
        } else {
            asio::co_spawn(io, waits(form, with_stop, kBatch, ok), asio::detached);
        }
        io.restart();
        io.run();
        if (ok != kBatch) state.SkipWithError("a wait did not give the value");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel(std::string(form == kFormer ? "former race" : "bounded_wait") + (with_stop ? " + stop" : "") +
                   (on_strand ? ", on a strand" : ""));
}
BENCHMARK(BM_BoundedWait)->ArgsProduct({{kFormer, kBounded}, {0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
