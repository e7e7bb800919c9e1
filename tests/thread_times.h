// What the threads doing a test's timed work could run, for tests that bound a time.
//
// CI runs on two CPUs that other work often starves: a thread may wait for a CPU for a tenth of
// a second or more at any moment. A test that bounds how long something took therefore excuses
// the wait for a CPU of the threads that do the timed work, and of those alone (the lane's
// thread, the stop's thread, the reader), as the kernel's scheduler statistics count it
// (/proc/<pid>/task/<tid>/schedstat: time run, time waited on a run queue, both in ns). Never
// the waits of every thread of a process added up: with more busy threads than CPUs that sum
// grows faster than the wall clock, and a bound widened by it excuses the very stall it guards.
// Nor the test's own lateness where the work under test runs on the test's thread: slow work
// would widen its own allowance. Where the order of events can be asserted instead (the call
// ended at the third hand-over), a test asserts that. Where the kernel keeps no statistics the
// waits read 0 and the bound falls back to the wall clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace vortell::test {

// The calling thread's kernel id.
inline pid_t this_thread_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct ThreadTimes {
    std::chrono::nanoseconds ran{0};     // on a CPU
    std::chrono::nanoseconds waited{0};  // runnable, waiting for a CPU
};

// One thread of this process, so far (zero when it has ended or the kernel keeps no statistics).
inline ThreadTimes thread_times(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ran = 0, waited = 0;
    if (!(in >> ran >> waited)) return {};
    return {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
}

// One thread of process `pid` (a peer the test started, say), as `thread_times`.
inline ThreadTimes thread_times(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    long long ran = 0, waited = 0;
    if (!(in >> ran >> waited)) return {};
    return {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
}

// The state the kernel shows for a thread of this process: 'R' running or waiting for a CPU, 'S'
// asleep (on a lock, a condition, a read), 'D' waiting for the disk; 0 once it has ended.
inline char thread_state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');  // the name may hold anything: the state follows it
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// The threads of process `pid` now (none once it has ended).
inline std::vector<pid_t> threads_of(pid_t pid) {
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        tids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return tids;
}

// How long a thread of this process has waited for a CPU so far.
inline std::chrono::nanoseconds cpu_wait_of(pid_t tid) { return thread_times(tid).waited; }

// A stretch of a test and what the threads doing its timed work could run in it: made where the
// stretch begins, it tells the wall time since and how long those threads waited for a CPU.
//
//     const auto window = RunWindow::of_threads({media_tid, this_thread_tid()});
//     ... the work whose time is bounded ...
//     EXPECT_LE(took, 600ms + window.waited());
//
// Name only threads that carry the work in turn (a packet's send, then its receipt): each one's
// wait holds the work up once, so their waits are added. A thread that has ended by the time the
// window is read no longer counts.
class RunWindow {
public:
    struct Thread {
        pid_t pid;  // its process
        pid_t tid;
    };
    // These threads (of this process, or of a peer the test started).
    explicit RunWindow(std::vector<Thread> threads) : threads_(std::move(threads)) {
        for (const auto& t : threads_) at_start_.push_back(thread_times(t.pid, t.tid).waited);
        began_ = std::chrono::steady_clock::now();
    }
    // These threads of this process.
    static RunWindow of_threads(const std::vector<pid_t>& tids) {
        std::vector<Thread> threads;
        for (const pid_t tid : tids) threads.push_back({::getpid(), tid});
        return RunWindow(std::move(threads));
    }

    std::chrono::nanoseconds wall() const { return std::chrono::steady_clock::now() - began_; }

    // The wait for a CPU of the window's threads since it began, added up.
    std::chrono::nanoseconds waited() const {
        std::chrono::nanoseconds sum{0};
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            const auto now = thread_times(threads_[i].pid, threads_[i].tid);
            if (now.ran.count() == 0) continue;  // ended, or no statistics
            sum += now.waited >= at_start_[i] ? now.waited - at_start_[i] : now.waited;  // less: a reused id
        }
        return sum;
    }

    // The wall time less that wait (never below zero).
    std::chrono::nanoseconds runnable() const { return std::max(wall() - waited(), std::chrono::nanoseconds{0}); }

private:
    std::vector<Thread> threads_;
    std::vector<std::chrono::nanoseconds> at_start_;
    std::chrono::steady_clock::time_point began_;
};

// The CPU time (user and system) of this process's children that have ended and been waited for,
// so far: a limit on a child's CPU is checked against it, whatever the machine made it wait.
inline std::chrono::microseconds ended_children_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    const auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}

// The kernel ids of this process's threads named `name` (as pthread_setname_np set it), in order.
inline std::vector<pid_t> threads_named(std::string_view name) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (std::getline(in, comm) && comm == name) {
            out.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vortell::test
