#include "platform/runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/call_setup.h"
#include "platform/runtime/thread_priority.h"

namespace vortell::runtime {
namespace {

unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Workers beyond the CPUs this process may use only take turns on the same CPUs, and together
// they outweigh the frame clock's lane there, whose pass every call's next frame waits for.
unsigned pick_workers(unsigned wanted) {
    return wanted ? wanted : std::clamp(usable_cpus(), 2u, 4u);
}

unsigned pick_blocking(unsigned wanted) { return wanted ? wanted : std::max(2u, hardware_threads()); }

// Runs `fn` once on each of `threads` threads of `ex`, whose threads exist already with nothing
// queued: one job per thread, each held until all have arrived, so every thread takes exactly
// one. The waits are bounded, so a pool stopped at once (its queued jobs dropped) never leaves a
// thread waiting for the others. With `wait`, returns once all have run (or after 2 s).
template <class Executor>
void on_each_thread(Executor& ex, unsigned threads, std::function<void()> fn, bool wait) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        unsigned arrived = 0;  // GUARDED_BY(mu)
    };
    auto gate = std::make_shared<Gate>();
    for (unsigned i = 0; i < threads; ++i) {
        asio::post(ex, [gate, threads, fn] {
            fn();
            std::unique_lock lock(gate->mu);
            if (++gate->arrived == threads) gate->cv.notify_all();
            gate->cv.wait_for(lock, std::chrono::seconds(1), [&] { return gate->arrived >= threads; });
        });
    }
    if (!wait) return;
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(2), [&] { return gate->arrived >= threads; });
}

bool is_cancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

CallSetupPool::CallSetupPool() : CallSetupPool(0) {}

CallSetupPool::CallSetupPool(unsigned threads)
    : asio::thread_pool(threads ? threads : std::clamp(usable_cpus(), 2u, 4u)),
      threads_(threads ? threads : std::clamp(usable_cpus(), 2u, 4u)) {
    on_each_thread(*this, threads_, [] { ::pthread_setname_np(::pthread_self(), "vortell-setup"); }, false);
}

PreparePool::PreparePool() : asio::thread_pool(kThreads) {
    on_each_thread(*this, kThreads, [] { ::pthread_setname_np(::pthread_self(), "vortell-prep"); }, false);
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      worker_count_(pick_workers(options_.worker_threads)),
      io_(static_cast<int>(worker_count_)),
      blocking_(pick_blocking(options_.blocking_threads)),
      setup_(options_.setup_threads) {
    on_each_thread(blocking_, pick_blocking(options_.blocking_threads), [] { lower_this_thread_priority(kBlockingNice); },
                   false);
}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    guard_.emplace(io_.get_executor());
    workers_.reserve(worker_count_);
    // The workers keep a normal priority at least: every call's session runs on them, and the
    // frame clock's wake-ups take their locks (thread_priority.h).
    for (unsigned i = 0; i < worker_count_; ++i) {
        workers_.emplace_back([this] {
            lower_this_thread_priority(kWorkerNice);
            work();
        });
    }
}

namespace {

// Asks the broker to raise each of `threads` threads of `ex` to `nice`; the first refusal goes to
// `report`.
template <class Executor>
void raise_each(Executor& ex, unsigned threads, int nice, const std::function<void(const std::string&)>& report) {
    auto refusal = std::make_shared<std::pair<std::mutex, std::string>>();
    on_each_thread(ex, threads, [refusal, nice] {
        if (auto got = raise_this_thread(nice); !got) {
            std::lock_guard lock(refusal->first);
            if (refusal->second.empty()) refusal->second = got.error();
        }
    }, true);
    std::lock_guard lock(refusal->first);
    if (report && !refusal->second.empty()) report(refusal->second);
}

}  // namespace

void Runtime::raise_workers(int nice, std::function<void(const std::string&)> report) {
    raise_each(io_, worker_count_, nice, report);
}

void Runtime::raise_blocking(int nice, std::function<void(const std::string&)> report) {
    raise_each(blocking_, pick_blocking(options_.blocking_threads), nice, report);
}

void Runtime::work() {
    for (;;) {
        try {
            io_.run();
            return;
        } catch (...) {
            if (options_.on_uncaught) options_.on_uncaught(std::current_exception());
        }
    }
}

void Runtime::stop() { io_.stop(); }

void Runtime::join() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    blocking_.stop();
    blocking_.join();
    setup_.stop();
    setup_.join();
    prepare_.stop();
    prepare_.join();
}

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(io_.get_executor()); }

void spawn(asio::any_io_executor ex, asio::awaitable<void> task, CancelToken token,
           std::function<void(std::exception_ptr)> on_exit) {
    // The link lives as long as the task: its completion handler holds it.
    struct Link {
        asio::cancellation_signal signal;  // used on the task's strand only
        std::mutex mu;
        bool finished = false;              // GUARDED_BY(mu)
        CancelRegistration registration;    // GUARDED_BY(mu)
    };
    auto link = std::make_shared<Link>();
    auto strand = asio::make_strand(ex);
    auto done = [link, on_exit = std::move(on_exit)](std::exception_ptr e) {
        CancelRegistration registration;
        {
            std::lock_guard lock(link->mu);
            link->finished = true;
            registration = std::move(link->registration);
        }
        registration.reset();
        if (on_exit) {
            on_exit(e);
        } else if (e && !is_cancellation(e)) {
            std::rethrow_exception(e);
        }
    };
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(link->signal.slot(), std::move(done)));
    // Registered after the task was queued on its strand, so an already cancelled token emits
    // only once the task has started. The callback reaches the signal through a weak pointer and
    // emits on the task's strand, because a cancellation signal is not thread-safe.
    std::weak_ptr<Link> weak = link;
    auto emit = [strand, weak] {
        asio::post(strand, [weak] {
            if (auto l = weak.lock()) l->signal.emit(asio::cancellation_type::terminal);
        });
    };
    std::lock_guard lock(link->mu);
    if (!link->finished) link->registration = token.on_cancel(std::move(emit));
}

}  // namespace vortell::runtime
