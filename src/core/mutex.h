// A mutex whose "held by this thread" contract can be checked.
//
//   // REQUIRES: mu_ is held.
//   void Foo::bump_locked() {
//       mu_.assert_held();
//       ...
//   }
//
// `Mutex` is a std::mutex that, in builds without NDEBUG (the test build), remembers which thread
// holds it, so `assert_held` aborts when a caller broke the contract. Release builds keep only
// the std::mutex: no extra cost. It works with std::lock_guard, std::unique_lock and
// std::scoped_lock (use std::condition_variable_any to wait on it).
#pragma once

#include <cassert>
#include <mutex>

#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

namespace vortell {

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() {
        mu_.lock();
        mark_held();
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        mark_held();
        return true;
    }
    void unlock() {
        mark_released();
        mu_.unlock();
    }

    // Aborts (debug builds) unless the calling thread holds the mutex.
    void assert_held() const {
#ifndef NDEBUG
        assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
               "REQUIRES: the mutex is held by this thread");
#endif
    }

private:
#ifndef NDEBUG
    void mark_held() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void mark_released() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
    std::atomic<std::thread::id> owner_{};
#else
    void mark_held() {}
    void mark_released() {}
#endif
    std::mutex mu_;
};

}  // namespace vortell
