// Hands work that may wait from threads that must never wait to one that may.
//
// The engine's frame clock passes every call of its lane on one thread: should that thread wait
// for a lock that another thread holds, every call of the lane waits with it, and on a busy
// machine the holder may itself wait long for a CPU. Waking a session's inbox takes the
// channel's lock and then the runtime's own (a timer's cancel queues its handler), and letting go
// of the last copy of a job may run a destructor that locks. So such a thread hands these over
// instead: `hand` is an atomic exchange and a push on a list without locks, plus, for the first
// thing handed since the relay last looked, one wake of the relay's thread (a futex wake, which
// waits for nobody). The relay's thread does what was handed, in its own time.
//
// What is handed is a `Relayed`: `relay` does its work on the relay's thread, and the relay's
// reference to it goes there too (so a last reference is let go there). Handing one that is
// already waiting to be relayed costs nothing more: it is relayed once. A `relay` that finds its
// lock busy says so (false) and is tried again a millisecond later, so a lock held by a stuck
// thread holds up only the one thing that needs it.
//
// A relay without a thread of its own (`manual`, for a manual frame clock, whose owner's threads
// may wait) does what is handed at once, on the handing thread. After `stop`, what is handed is
// let go at once on the handing thread, without being relayed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace vortell::runtime {

class WakeRelay;

class Relayed {
public:
    virtual ~Relayed() = default;
    // On the relay's thread (or a manual relay's caller): does what was handed over. `may_wait`: the
    // caller may wait for a lock (a manual relay's owner); otherwise a busy lock answers false,
    // and it is tried again.
    virtual bool relay(bool may_wait) = 0;

private:
    friend class WakeRelay;
    std::atomic<bool> queued_{false};  // on the relay's list (its reference in `keep_`)
    Relayed* next_ = nullptr;          // the list's, while queued
    std::shared_ptr<Relayed> keep_;    // the relay's reference, while queued
};

class WakeRelay : public std::enable_shared_from_this<WakeRelay> {
public:
    // A relay with a thread of its own ("vortell-wake"), at the priority of the calling thread;
    // with `raise` it asks the priority broker for that nice value (`raise_this_thread`).
    static std::shared_ptr<WakeRelay> start(std::optional<int> raise = std::nullopt);
    // A relay that does what is handed on the handing thread.
    static std::shared_ptr<WakeRelay> manual();
    ~WakeRelay();
    WakeRelay(const WakeRelay&) = delete;
    WakeRelay& operator=(const WakeRelay&) = delete;

    // Any thread; never waits, never allocates. `item` is relayed soon, once however often it is
    // handed meanwhile; the caller's reference goes with it (or, when it is already queued, here:
    // the relay holds another).
    void hand(std::shared_ptr<Relayed> item) noexcept;
    // Lets go of a reference whose last copy may lock as it goes: on a relay with a thread, handed
    // there (with nothing to relay); on a manual one, here at once (its owner's threads may wait).
    void release(std::shared_ptr<Relayed> item) noexcept;
    // Ends the relay's thread (once what it is doing is done); what is still queued, and what is
    // handed from now on, is let go without being relayed. The thread keeps its relay until then.
    void stop();

private:
    WakeRelay() = default;
    void loop();
    // Relays what is queued; those whose lock was busy go to `retry`.
    void deliver();
    void release_queued();

    std::atomic<Relayed*> head_{nullptr};
    std::atomic<std::uint32_t> signal_{0};  // bumped when a hand finds the list empty
    std::atomic<bool> stopping_{false};
    bool threaded_ = false;  // it has a thread of its own (fixed once started)
    std::thread thread_;
    // The relay thread's: items whose lock was busy, tried again on its next round.
    struct Retry;
    std::unique_ptr<Retry> retry_;
};

}  // namespace vortell::runtime
