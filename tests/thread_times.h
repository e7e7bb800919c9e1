// What the threads of this test process could run, for tests that bound a time.
//
// CI runs on two CPUs that other work often starves: a thread may wait for a CPU for a tenth of
// a second or more at any moment. A test that bounds how long something took therefore bounds
// it against what the threads involved could run: the wall time less their wait for a CPU, as
// the kernel's scheduler statistics count it (/proc/self/task/<tid>/schedstat: time run, time
// waited on a run queue, both in ns). Where the kernel keeps no statistics the waits read 0 and
// the bound falls back to the wall clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

// Every thread of this process together, so far (threads that ended are not counted).
inline ThreadTimes process_thread_times() {
    ThreadTimes sum;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const auto t = thread_times(static_cast<pid_t>(std::stol(task.path().filename().string())));
        sum.ran += t.ran;
        sum.waited += t.waited;
    }
    return sum;
}

// A stretch of a test and what some threads could run in it: made where the stretch begins, it
// tells the wall time since and how long its threads waited for a CPU meanwhile.
//
//     RunWindow window;  // every thread of this process
//     ... the work whose time is bounded ...
//     EXPECT_LE(took, 600ms + window.waited());
//
// The waits of several threads are added up: work that passes from one thread to another (or to
// a peer process and back) is held up by each one's wait in turn, and a bound widened by the sum
// does not fail because the machine was busy. Threads that start inside the window count from
// their start; a thread that has ended by the time the window is read no longer counts. (The
// tool-server tests, whose work runs in child processes that come and go, sample the waits on a
// thread of their own instead and count moments when several wait at once only once:
// tests/mcp/could_run.h.)
class RunWindow {
public:
    // Every thread of this process, those it starts meanwhile included.
    RunWindow() : RunWindow(std::vector<pid_t>{::getpid()}, {}) {}
    // Every thread of these processes (this one, a peer's).
    static RunWindow of_processes(std::vector<pid_t> pids) { return RunWindow(std::move(pids), {}); }
    // Only these threads of this process.
    static RunWindow of_threads(std::vector<pid_t> tids) { return RunWindow({}, std::move(tids)); }

    std::chrono::nanoseconds wall() const { return std::chrono::steady_clock::now() - began_; }

    // The wait for a CPU of the window's threads since it began, together.
    std::chrono::nanoseconds waited() const {
        std::chrono::nanoseconds sum{0};
        for (const auto& [key, now] : read()) {
            const auto at_start = waited_at_start_.find(key);
            const auto before = at_start == waited_at_start_.end() ? std::chrono::nanoseconds{0} : at_start->second;
            sum += now >= before ? now - before : now;  // less: a new thread under a reused id
        }
        return sum;
    }

    // The wall time less that wait (never below zero): what one of the threads carrying the work
    // in turn could run.
    std::chrono::nanoseconds runnable() const { return std::max(wall() - waited(), std::chrono::nanoseconds{0}); }

private:
    using Key = std::pair<pid_t, pid_t>;  // process, thread

    RunWindow(std::vector<pid_t> pids, std::vector<pid_t> tids) : pids_(std::move(pids)), tids_(std::move(tids)) {
        waited_at_start_ = read();
        began_ = std::chrono::steady_clock::now();
    }

    // Each thread's wait so far; threads that ended (or without statistics) are left out.
    std::map<Key, std::chrono::nanoseconds> read() const {
        std::map<Key, std::chrono::nanoseconds> out;
        for (const pid_t pid : pids_) {
            for (const pid_t tid : threads_of(pid)) {
                const auto t = thread_times(pid, tid);
                if (t.ran.count() > 0) out[{pid, tid}] = t.waited;
            }
        }
        for (const pid_t tid : tids_) {
            const auto t = thread_times(tid);
            if (t.ran.count() > 0) out[{::getpid(), tid}] = t.waited;
        }
        return out;
    }

    std::vector<pid_t> pids_;
    std::vector<pid_t> tids_;
    std::map<Key, std::chrono::nanoseconds> waited_at_start_;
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
