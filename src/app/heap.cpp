#include "app/heap.h"

#include "core/heap.h"

#include <malloc.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vortell::app {
namespace {

namespace asio = boost::asio;

// Blocks from 256 KiB up get their own mapping. Command messages, texts and result pages above
// that are rare and short-lived; a mapping costs a system call each way, which they can afford.
constexpr int kHeapMmapThreshold = 256 << 10;
// Free memory an arena keeps at its top before it gives it back at once. Fixing the mapping
// threshold also fixes this one at glibc's 128 KiB, which made the calls' threads give pages back
// and fault them in again all the time (every thread took about a fifth more CPU at 100 calls);
// what stays above it is given back by the periodic trim.
constexpr int kHeapTrimThreshold = 16 << 20;

asio::awaitable<void> trim_loop(asio::thread_pool& pool, std::chrono::seconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::post(pool, [] { heap::give_back_free_memory(); });
    }
}

}  // namespace

void tune_heap() {
    // Setting the threshold also ends glibc's dynamic adjustment of it and of the trim threshold.
    (void)::mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
    (void)::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
}

void start_heap_trim(runtime::Runtime& rt, std::chrono::seconds period) {
    asio::co_spawn(rt.executor(), trim_loop(rt.blocking_pool(), period), asio::detached);
}

}  // namespace vortell::app
