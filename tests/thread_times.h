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
#include <string>
#include <string_view>
#include <vector>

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
