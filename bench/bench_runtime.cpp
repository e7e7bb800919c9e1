// Channel throughput: how much one message costs on the runtime's channel, with the receiver
// always busy (no parking) and with the receiver parked on every message (one wake-up each).
#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/runtime/channel.h"

namespace {

namespace asio = boost::asio;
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

}  // namespace
