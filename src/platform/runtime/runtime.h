// The runtime: one io_context run by a few threads, and beside it the blocking pool, the calls'
// set-up pool (call_setup.h) and the prepare pool (prepared.h).
//
// Every command, call session and background task is a coroutine on the runtime. Work that must
// not run concurrently with itself (a call session's state) lives on a strand of its own
// (`make_strand`). Long or blocking work goes to `blocking_pool()` through `spawn_blocking`; the
// short blocking steps of a call's set-up to `call_setup_pool()`; the long work a call waits for
// (an index, a model: made once per process) to `prepare_pool()`, through `Prepared`.
//
// Lifecycle: constructed idle -> `start()` -> running -> `stop()` -> `join()`. Stopping abandons
// handlers not yet run (their coroutines are destroyed with the context), so owners cancel their
// work and give it its bounded time to finish before the runtime is stopped.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/runtime/blocking.h"
#include "platform/runtime/call_setup.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/prepared.h"

namespace vortell::runtime {

namespace asio = boost::asio;

struct RuntimeOptions {
    // Threads running the io_context; 0: the hardware's thread count, kept between 2 and 4.
    unsigned worker_threads = 0;
    // Threads of the blocking pool; 0: the hardware's thread count, at least 2.
    unsigned blocking_threads = 0;
    // Threads of the set-up pool (call_setup.h); 0: its own choice, two to four.
    unsigned setup_threads = 0;
    // Receives an exception that escaped a handler (a bug); the worker thread goes on running.
    // Unset: the exception is dropped.
    std::function<void(std::exception_ptr)> on_uncaught;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Stops and joins.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the worker threads; later calls do nothing.
    void start();
    // Asks the priority broker (thread_priority.h) to raise each worker to `nice`: the calls'
    // sessions run on them. Once the broker is installed; the workers must be idle (start-up).
    // Waits at most about a second; a refusal is logged by `report` and changes nothing.
    void raise_workers(int nice, std::function<void(const std::string&)> report = {});
    // The same for each thread of the blocking pool, which must be idle as well.
    void raise_blocking(int nice, std::function<void(const std::string&)> report = {});
    // Asks the workers to return as soon as their current handler ends; thread-safe, idempotent,
    // callable from a handler of the runtime itself.
    void stop();
    // Waits for the workers and then for the blocking, set-up and prepare work already running
    // (queued work that has not started is dropped). Not from a thread of the runtime or its pools.
    void join();

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // A new strand over the runtime: handlers on it never run concurrently.
    asio::any_io_executor make_strand();
    asio::thread_pool& blocking_pool() { return blocking_; }
    // Where a call's set-up runs (call_setup.h).
    CallSetupPool& call_setup_pool() { return setup_; }
    // Where the long work calls wait for is made (prepared.h).
    asio::thread_pool& prepare_pool() { return prepare_; }
    unsigned worker_threads() const { return worker_count_; }

private:
    void work();

    RuntimeOptions options_;
    unsigned worker_count_;
    asio::io_context io_;
    asio::thread_pool blocking_;
    CallSetupPool setup_;
    PreparePool prepare_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::mutex mu_;
    std::vector<std::thread> workers_;  // GUARDED_BY(mu_)
    bool started_ = false;              // GUARDED_BY(mu_)
};

// Runs `task` on a strand of its own over `ex`. When `token` is cancelled, the operation the task
// awaits is cancelled (terminal) and `token.cancelled()` reads true inside it; a task that ends by
// that cancellation ends quietly. `on_exit` receives the exception that ended the task (null when
// it returned). Without `on_exit`, an exception other than cancellation is rethrown into the
// executor (the runtime hands it to `RuntimeOptions::on_uncaught`).
void spawn(asio::any_io_executor ex, asio::awaitable<void> task, CancelToken token = {},
           std::function<void(std::exception_ptr)> on_exit = {});

}  // namespace vortell::runtime
