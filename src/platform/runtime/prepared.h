// Long work that calls wait for, made once per process: the locality index, the speech model.
//
//   static runtime::Prepared<Index>& shared = *new runtime::Prepared<Index>([] { return build(); });
//   auto made = co_await shared.wait(rt.prepare_pool());   // a coroutine: it holds no thread
//   if (!made) ... // its making threw (made.error().message says what), or the wait was cancelled
//   const Index& index = shared.get();                     // a thread that may block
//
// Its length grows with the data and with how busy the machine is (the locality index: a fifth of
// a second of one CPU in the test build, 2 to 7 s of it on two CPUs that busy programs share),
// so it runs neither on a call's set-up threads (call_setup.h), where a call waiting for it held a
// thread the next caller's routing needed and that caller rang until it was built, nor on the
// lowered blocking pool, where a busy machine leaves the waiting call a tenth of a CPU. It runs on
// the prepare pool (`PreparePool`): threads of their own at a call's set-up priority, so a call
// waits for its long work no longer than the machine takes to do it, and still below the sessions
// once RealtimeKit raises them, so the work never goes ahead of a call's frames. A call waits for
// it holding no thread at all: its coroutine parks until the making ends.
//
// Semantics. The first `wait` (or `start`) posts the making to the pool; `get` makes it on the
// calling thread when nobody has started it; everyone else waits for that one making, which runs
// once. A value made is kept for the process. A making that throws is not remembered: its waiters
// hear `failed` with its text (a `get` throws it again, the maker's own `get` rethrows it) and the
// next caller makes it anew; so is a making its pool dropped unstarted (the runtime ended first).
// A wait whose coroutine is cancelled ends at once with `cancelled`, leaving the making to run on.
//
// Threads. `get`, `start` and `if_made` from any thread; `wait` from a coroutine on a strand (as
// every task of the runtime runs), resumed on its own executor. The state is under one mutex, held
// for a look or a change only, never while the value is made. A `Prepared` must outlive every
// making it starts and every wait on it: make it a value of the process (never destroyed).
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/runtime/error.h"
#include "platform/runtime/notifier.h"

namespace vortell::runtime {

// Where the long work calls wait for is made (above): two threads named "vortell-prep", started
// with the runtime at the priority of the thread that makes it (the start-up thread), as the
// set-up pool's. Two, so that the few makings of a process (each runs once) never queue behind
// one another: a call needing one never waits for another it does not need. The runtime owns it
// and joins it with its other pools, since a making's waiters resume on the runtime.
class PreparePool : public boost::asio::thread_pool {
public:
    static constexpr unsigned kThreads = 2;
    PreparePool();
};

template <class T>
class Prepared {
public:
    explicit Prepared(std::function<T()> make) : make_(std::move(make)) {}
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    // The value, made on this thread when nobody has started it, else waited for. Blocks: never
    // from a thread that a call's set-up or frames need.
    const T& get() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (value_) return *value_;
            if (begin_locked()) {
                const unsigned round = round_;
                lock.unlock();
                make_here(round);  // rethrows a failure to the maker
                lock.lock();
                continue;
            }
            const unsigned round = round_;
            made_cv_.wait(lock, [&] { return value_.has_value() || !making_ || round_ != round; });
            // A failed making leaves it idle: the loop makes it anew here.
        }
    }

    // The value once made, else null; neither blocks nor starts anything.
    const T* if_made() const {
        std::lock_guard lock(mu_);
        return value_ ? &*value_ : nullptr;
    }

    // Posts the making to `pool` unless it is made or under way; returns at once.
    void start(boost::asio::thread_pool& pool) {
        unsigned round = 0;
        {
            std::lock_guard lock(mu_);
            if (!begin_locked()) return;
            round = round_;
        }
        boost::asio::post(pool, Job{this, round});
    }

    // Waits for the value, holding no thread; the making is posted to `pool` when nobody has
    // started it. `failed`: that making threw or was dropped; `cancelled`: the waiting coroutine
    // was cancelled first.
    boost::asio::awaitable<Outcome<const T*>> wait(boost::asio::thread_pool& pool) {
        auto executor = co_await boost::asio::this_coro::executor;
        detail::Notifier notifier(executor);
        unsigned round = 0;
        bool mine = false;
        {
            std::lock_guard lock(mu_);
            if (value_) co_return &*value_;
            mine = begin_locked();
            round = round_;
            waiters_.push_back(&notifier);
        }
        // Off the list on every way out (the frame may also be destroyed while parked, with the
        // runtime's context): a making that ends later never wakes a notifier that is gone.
        struct Unlist {
            Prepared* self;
            detail::Notifier* notifier;
            ~Unlist() {
                std::lock_guard lock(self->mu_);
                std::erase(self->waiters_, notifier);
            }
        } unlist{this, &notifier};
        // Posted outside the lock: a job the pool fails to take ends its round under it.
        if (mine) boost::asio::post(pool, Job{this, round});
        auto ended = [this, round] { return value_.has_value() || !making_ || round_ != round; };
        const detail::Wake woke = co_await notifier.park(mu_, ended);
        if (woke == detail::Wake::cancelled) co_return fail(Errc::cancelled);
        std::lock_guard lock(mu_);
        if (value_) co_return &*value_;
        co_return fail(Errc::failed, failure_);
    }

private:
    // Marks a making as begun unless one is made or under way; true when the caller is to post
    // it. REQUIRES: mu_ is held.
    bool begin_locked() {
        if (value_ || making_) return false;
        making_ = true;
        ++round_;
        return true;
    }

    // The making of round `round`, on whichever thread runs it; a failure goes to the waiters and
    // is rethrown to the caller.
    void make_here(unsigned round) {
        try {
            T made = make_();
            std::lock_guard lock(mu_);
            value_.emplace(std::move(made));
            making_ = false;
            wake_all_locked();
        } catch (const std::exception& e) {
            ended_without(round, e.what());
            throw;
        } catch (...) {
            ended_without(round, "unknown exception");
            throw;
        }
    }

    void ended_without(unsigned round, std::string why) {
        std::lock_guard lock(mu_);
        if (!making_ || round_ != round) return;
        making_ = false;
        failure_ = std::move(why);
        wake_all_locked();
    }

    // REQUIRES: mu_ is held.
    void wake_all_locked() {
        for (detail::Notifier* n : waiters_) n->wake_locked();
        made_cv_.notify_all();
    }

    // The making as the pool runs it. One the pool drops unstarted (stopped with the runtime)
    // ends its round as a failure, so the next caller makes it anew rather than wait for ever.
    struct Job {
        Prepared* self;
        unsigned round;
        bool ran = false;
        Job(Prepared* s, unsigned r) : self(s), round(r) {}
        Job(Job&& other) noexcept : self(std::exchange(other.self, nullptr)), round(other.round), ran(other.ran) {}
        Job& operator=(Job&&) = delete;
        ~Job() {
            if (self != nullptr && !ran) self->ended_without(round, "the making was dropped before it ran");
        }
        void operator()() {
            ran = true;
            try {
                self->make_here(round);
            } catch (...) {
                // Its waiters heard it; the pool's thread goes on.
            }
        }
    };

    const std::function<T()> make_;
    mutable std::mutex mu_;
    std::condition_variable made_cv_;          // for `get`'s waiters
    std::optional<T> value_;                   // GUARDED_BY(mu_); once set, never changed
    bool making_ = false;                      // GUARDED_BY(mu_)
    unsigned round_ = 0;                       // GUARDED_BY(mu_): makings started
    std::string failure_;                      // GUARDED_BY(mu_): why the last making failed
    std::vector<detail::Notifier*> waiters_;   // GUARDED_BY(mu_): parked `wait`s
};

}  // namespace vortell::runtime
