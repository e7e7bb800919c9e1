// A mutex for coroutines: one holder at a time, the others wait without blocking a thread and
// are served in the order they arrived.
//
//   auto held = co_await mu.lock();
//   if (!held) co_return;              // the waiting coroutine was cancelled
//   ... // the lock is held until `held` goes
//
// Use it where work must stay serialised across suspensions (an install, a sync with a peer);
// for a few lines without a suspension a std::mutex is cheaper.
//
// Cancellation: a waiter whose coroutine is cancelled leaves the queue and gets `cancelled`; when
// the lock was handed to it in the same instant, it passes the lock on, so nobody is skipped and
// the lock is never lost.
//
// Cost: an uncontended lock is one std::mutex round; a contended one makes one channel per
// waiter. Threads: lock and release from any thread. The mutex must outlive its guards.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/channel.h"
#include "platform/runtime/error.h"

namespace vortell::runtime {

class AsyncMutex {
public:
    // Held while it lives; moving hands the hold on.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mu_ = std::exchange(other.mu_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }

        bool holds() const { return mu_ != nullptr; }
        void release() {
            if (mu_) std::exchange(mu_, nullptr)->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mu) : mu_(mu) {}
        AsyncMutex* mu_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock; `cancelled` when the waiting coroutine was cancelled first.
    boost::asio::awaitable<Outcome<Guard>> lock() {
        Receiver<bool> turn;
        {
            std::lock_guard lock(mu_);
            if (!held_) {
                held_ = true;
                co_return Guard(this);
            }
        }
        auto ex = co_await boost::asio::this_coro::executor;
        {
            std::lock_guard lock(mu_);
            if (!held_) {
                held_ = true;
                co_return Guard(this);
            }
            auto [tx, rx] = channel<bool>(ex);
            waiters_.push_back(std::move(tx));
            turn = std::move(rx);
        }
        auto got = co_await turn.receive();
        if (got) co_return Guard(this);
        {
            // From here on `unlock` skips this waiter.
            std::lock_guard lock(mu_);
            turn.close();
        }
        // The lock may have been handed over just before the close: pass it on.
        auto late = turn.try_receive();
        if (late) unlock();
        co_return fail(Errc::cancelled);
    }

    // True while some coroutine holds the lock (for tests and assertions).
    bool held() const {
        std::lock_guard lock(mu_);
        return held_;
    }

private:
    void unlock() {
        std::lock_guard lock(mu_);
        while (!waiters_.empty()) {
            Sender<bool> next = std::move(waiters_.front());
            waiters_.pop_front();
            if (next.send(true)) return;  // handed over: still held
        }
        held_ = false;
    }

    mutable std::mutex mu_;
    bool held_ = false;                  // GUARDED_BY(mu_)
    std::deque<Sender<bool>> waiters_;   // GUARDED_BY(mu_)
};

}  // namespace vortell::runtime
