/*
 * Records the first stop signal, makes it visible through a pipe, and bounds the time a stop may
 * take. The handler touches only atomics, the pipe and `g_owner`, so `catch_stop_signals` fills in
 * the last two before it installs the handler. Ordinary code learns of a stop by polling the
 * pipe's read end or asking for the stored number. `StopDeadline` is separate from the signals: it
 * runs a callback from its own thread unless disarmed first. The last function registers a test
 * command that occupies a pool thread for good.
 */
#include "app/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "app/dispatcher.h"
#include "app/log_impl.h"
#include "core/log.h"
#include "platform/runtime/blocking.h"

namespace vortell::app {

namespace {

// Written by the handler, which may run on any thread at any moment: lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<int> g_first_signal{0};
std::atomic<bool> g_end_at_once{false};
int g_pipe[2] = {-1, -1};  // set before the handlers are installed, never changed after
pid_t g_owner = 0;         // the process that caught them (not a child between fork and exec)

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

extern "C" void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    // A forked child has the parent's pid in its copy of `g_owner` and shares the pipe, so going
    // on from here would announce to the parent a stop meant for the child.
    if (::getpid() != g_owner) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(signal_number, &dfl, nullptr);
        ::raise(signal_number);  // delivered, by default, once this handler returns
        errno = saved_errno;
        return;
    }
    int none = 0;
    // Only the first signal gets through: with SIGINT stored, a later SIGTERM finds a nonzero
    // value and writes nothing, so the pipe holds at most one byte.
    if (g_first_signal.compare_exchange_strong(none, signal_number)) {
        const char byte = static_cast<char>(signal_number);
        (void)!::write(g_pipe[1], &byte, 1);
    }
    // Only `_exit` here: `end_process_now`'s flushes are not safe in a handler.
    if (g_end_at_once.load()) ::_exit(0);
    errno = saved_errno;
}

}  // namespace

void catch_stop_signals() {
    g_owner = ::getpid();
    // Non-blocking, so the handler's write can never hang; close-on-exec, so started programs
    // don't inherit the ends.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kStopSignals) ::sigaction(s, &sa, nullptr);
}

void release_stop_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : kStopSignals) ::sigaction(s, &dfl, nullptr);
    // Raised only after the defaults are back: sooner, the handler would catch it again and the
    // process would live on.
    if (const int s = g_first_signal.load(); s != 0) ::raise(s);
}

int first_stop_signal() { return g_first_signal.load(); }

int stop_signal_fd() { return g_pipe[0]; }

StopEndsAtOnce::StopEndsAtOnce() {
    // Set before it is looked at: a signal between the two is seen by the handler or here.
    g_end_at_once.store(true);
    if (g_first_signal.load() != 0) end_process_now(0);
}

StopEndsAtOnce::~StopEndsAtOnce() { g_end_at_once.store(false); }

void test_pause_at(std::string_view phase, bool test_mode) {
    const char* at = test_mode ? std::getenv("VORTELL_TEST_PAUSE_AT") : nullptr;
    // Without a pipe nothing could end the wait below, so there is no pause.
    if (at == nullptr || phase != at || g_pipe[0] < 0) return;
    std::fprintf(stderr, "test: pauză la %s\n", std::string(phase).c_str());
    std::fflush(stderr);
    pollfd p{g_pipe[0], POLLIN, 0};
    // `poll` is not restarted by SA_RESTART, so the awaited signal itself may interrupt it; the
    // next round then finds the byte and returns.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

void end_process_now(int status) {
    log::flush();
    std::fflush(nullptr);
    ::_exit(status);
}

StopDeadline::StopDeadline(std::function<void()> on_expiry) : on_expiry_(std::move(on_expiry)) {}

StopDeadline::~StopDeadline() { disarm(); }

void StopDeadline::arm(std::chrono::steady_clock::duration limit) {
    std::lock_guard lock(mu_);
    // A joinable watcher means already armed. `disarmed_` is never reset, so arming after a disarm
    // starts nothing.
    if (watcher_.joinable() || disarmed_) return;
    deadline_ = std::chrono::steady_clock::now() + limit;
    watcher_ = std::thread([this] {
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping and at the deadline too, so a disarm that
        // precedes the wait is not missed and a spurious wake-up does not count as expiry.
        if (cv_.wait_until(lock, deadline_, [this] { return disarmed_; })) return;
        // Released first, so the callback, or another thread meanwhile, can call `deadline()`
        // without blocking.
        lock.unlock();
        on_expiry_();
    });
}

void StopDeadline::disarm() {
    std::thread watcher;
    {
        std::lock_guard lock(mu_);
        disarmed_ = true;
        // Moved out under the lock but joined outside it, because the watcher needs `mu_` to wake
        // up and leave. A second call finds an empty thread and returns.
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
            // No value is ever set, so waiting on its future blocks for good.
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
