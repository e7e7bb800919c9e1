// Where a work of a lowered thread holds the database's lock: a thread of the handle's own, at
// the priority of the thread that opened it.
//
// The handle has one lock, and a call's start takes it (its routing reads, its call's row). The
// blocking pool's threads run below an ordinary program (platform/runtime/thread_priority.h): on a
// busy computer such a thread gets a tenth of a CPU, and a query it ran under the lock lasted ten
// times as long, while a call's start waited behind it. So a caller that runs below the holder's
// thread hands it the work and waits: nothing runs under the lock below the priority of the
// thread that opened the handle (the start-up thread), while the caller's own work before and
// after (a model's load, a document's parsing) keeps its lowered priority.
//
// Works are run one at a time, in the order they were handed; each caller waits for its own. The
// interface language the caller makes its texts in goes with its work. Handing over allocates
// nothing.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/i18n.h"

namespace vortell::db {

class LockHolder {
public:
    // Starts the thread, at the priority of the calling one.
    LockHolder();
    // REQUIRES: no caller waits for a work.
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // True when the calling thread runs below the holder's thread (a higher nice value).
    bool caller_below() const;

    // Runs `work` on the holder's thread and waits for it; what it throws is thrown here.
    template <class F>
    void run(F& work) {
        Job job;
        job.work = &work;
        job.call = [](void* w) { (*static_cast<F*>(w))(); };
        hand(job);
    }

private:
    struct Job {
        void* work = nullptr;
        void (*call)(void*) = nullptr;
        i18n::UiLanguage language = i18n::UiLanguage::ro;
        std::exception_ptr thrown;
        bool done = false;  // GUARDED_BY(mu_)
        Job* next = nullptr;
    };
    void hand(Job& job);
    void serve();

    int nice_ = 0;
    std::mutex mu_;
    std::condition_variable wake_;  // a job was handed, or the holder stops
    std::condition_variable done_;  // a job is done; told on the holder's own, never on a job
    Job* first_ = nullptr;  // GUARDED_BY(mu_)
    Job* last_ = nullptr;   // GUARDED_BY(mu_)
    bool stop_ = false;     // GUARDED_BY(mu_)
    std::thread thread_;
};

}  // namespace vortell::db
