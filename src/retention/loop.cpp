#include "retention/loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "retention/log_impl.h"
#include "platform/runtime/blocking.h"

namespace vortell::retention {

namespace asio = boost::asio;

Loop::Loop(runtime::Runtime& rt, Pass pass, std::function<void()> on_deleted)
    : rt_(rt), pass_(std::move(pass)), on_deleted_(std::move(on_deleted)) {}

boost::asio::awaitable<void> Loop::hourly(std::shared_ptr<Loop> loop, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        // Named before the co_await (g++ 12 destroys a lambda made inside one twice).
        auto pass = [loop] { loop->run_once(); };
        co_await runtime::spawn_blocking(loop->rt_.blocking_pool(), std::move(pass));
        timer.expires_at(started + period);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the runtime is stopping
    }
}

std::shared_ptr<Loop> Loop::spawn(runtime::Runtime& rt, Pass pass, std::function<void()> on_deleted,
                                  std::chrono::milliseconds period) {
    std::shared_ptr<Loop> loop(new Loop(rt, std::move(pass), std::move(on_deleted)));
    asio::co_spawn(rt.executor(), hourly(loop, period), [](std::exception_ptr e) {
        if (e) logger().error("retenție: bucla s-a oprit: {}", exception_text(e));
    });
    return loop;
}

void Loop::run_soon() {
    asio::post(rt_.blocking_pool(), [self = shared_from_this()] { self->run_once(); });
}

void Loop::run_once() {
    std::lock_guard hold(running_);
    PassMade made;
    try {
        made = pass_();
    } catch (...) {
        logger().error("retenție: trecerea s-a oprit: {}", exception_text(std::current_exception()));
        return;
    }
    if (made.error) logger().warn("retenție: {}", made.error->text());
    // A pass that stopped part-way deleted calls all the same: the lists are told.
    if (made.deleted > 0 && on_deleted_) on_deleted_();
}

}  // namespace vortell::retention
