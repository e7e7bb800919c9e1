#include "db/lock_holder.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace vortell::db {

namespace {

// The calling thread's nice value; none when it can't be read.
std::optional<int> this_thread_nice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    if (errno != 0) return std::nullopt;
    return nice;
}

}  // namespace

LockHolder::LockHolder() : nice_(this_thread_nice().value_or(0)) {
    // Started here, it inherits this thread's nice value, which `caller_below` measures against.
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "vortell-dblock");
        serve();
    });
}

LockHolder::~LockHolder() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool LockHolder::caller_below() const {
    const auto nice = this_thread_nice();
    return nice && *nice > nice_;
}

void LockHolder::hand(Job& job) {
    job.language = i18n::current_language();
    {
        std::lock_guard lk(mu_);
        if (last_ != nullptr) {
            last_->next = &job;
        } else {
            first_ = &job;
        }
        last_ = &job;
    }
    wake_.notify_one();
    {
        std::unique_lock lk(mu_);
        done_.wait(lk, [&job] { return job.done; });
    }
    if (job.thrown) std::rethrow_exception(job.thrown);
}

void LockHolder::serve() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [this] { return stop_ || first_ != nullptr; });
        if (first_ == nullptr) return;
        Job* job = first_;
        first_ = job->next;
        if (first_ == nullptr) last_ = nullptr;
        lk.unlock();
        try {
            i18n::ScopedLanguage language(job->language);
            job->call(job->work);
        } catch (...) {
            job->thrown = std::current_exception();
        }
        lk.lock();
        // The job lives on its caller's stack: once it reads done, nothing of it is touched.
        job->done = true;
        done_.notify_all();
    }
}

}  // namespace vortell::db
