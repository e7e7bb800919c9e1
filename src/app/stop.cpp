#include "app/stop.h"

#include <unistd.h>

#include <cstdio>
#include <future>

#include "app/dispatcher.h"
#include "app/log_impl.h"
#include "core/log.h"
#include "platform/runtime/blocking.h"

namespace vortell::app {

void end_process_now(int status) {
    log::flush();
    std::fflush(nullptr);
    ::_exit(status);
}

StopDeadline::StopDeadline(std::function<void()> on_expiry) : on_expiry_(std::move(on_expiry)) {}

StopDeadline::~StopDeadline() { disarm(); }

void StopDeadline::arm(std::chrono::steady_clock::duration limit) {
    std::lock_guard lock(mu_);
    if (watcher_.joinable() || disarmed_) return;
    deadline_ = std::chrono::steady_clock::now() + limit;
    watcher_ = std::thread([this] {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, deadline_, [this] { return disarmed_; })) return;
        lock.unlock();
        on_expiry_();
    });
}

void StopDeadline::disarm() {
    std::thread watcher;
    {
        std::lock_guard lock(mu_);
        disarmed_ = true;
        watcher = std::move(watcher_);
    }
    cv_.notify_all();
    if (watcher.joinable()) watcher.join();
}

std::chrono::steady_clock::time_point StopDeadline::deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
}

Result<void> register_stuck_job_command(Dispatcher& dispatcher) {
    Command stuck;
    stuck.async = [](CommandContext& ctx, json::Value args) -> boost::asio::awaitable<bridge::CommandReply> {
        const bool in_transaction = args.is_object() && args.value("in_transaction", false);
        auto job = [db = ctx.state.db, in_transaction] {
            std::promise<void> never;
            if (!in_transaction) {
                logger().info("test: o lucrare blocată rulează");
                never.get_future().wait();
                return;
            }
            (void)db->tx([&](db::Conn& c) -> Result<void> {
                VT_CHECK(c.execute("INSERT INTO settings (key, value) VALUES ('test.stuck_job', 'true') "
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
                logger().info("test: o lucrare blocată rulează (în tranzacție)");
                never.get_future().wait();
                return {};
            });
        };
        (void)co_await runtime::spawn_blocking(ctx.rt.blocking_pool(), std::move(job));
        co_return bridge::CommandReply::ok(nullptr);
    };
    return dispatcher.register_command("test_stuck_job", std::move(stuck));
}

}  // namespace vortell::app
