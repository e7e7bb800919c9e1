// How long a span of a tool-server test could run: its wall time less the moments the machine kept
// the work in it waiting for a CPU.
//
// The work of these tests is spread over this process's threads and the tool servers it starts
// (child processes, and theirs). The kernel counts each thread's wait on a run queue
// (/proc/<pid>/task/<tid>/schedstat, see tests/thread_times.h), adding a wait once the thread is
// on a CPU again. A sampler thread reads the counts every few milliseconds, for this process and
// every descendant, so that threads and servers that end during the span still count up to their
// last sample; a wait of d that a sample finds new is taken as the d just before that sample. The
// moments at which some thread was waiting so are held back: two threads waiting at once hold
// the work back once, not twice. On an idle machine `ran()` is the wall time; on a starved one a
// bound on it still fails when the code is slow, not when the machine is busy. Where the kernel
// keeps no statistics the waits read 0 and the bound is the wall clock's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vortell::mcp::test {

class CouldRun {
public:
    // The span starts now.
    CouldRun();
    ~CouldRun();
    CouldRun(const CouldRun&) = delete;
    CouldRun& operator=(const CouldRun&) = delete;

    // Since the start: the wall time, the time held back, and the wall time less that (>= 0).
    std::chrono::nanoseconds wall() const;
    std::chrono::nanoseconds held_back() const;
    std::chrono::nanoseconds ran() const;

private:
    using Clock = std::chrono::steady_clock;
    // One pass over the threads (caller holds `mu_`); every read of the span takes one.
    void sample() const;

    const Clock::time_point start_ = Clock::now();
    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;                                    // GUARDED_BY(mu_)
    mutable std::map<std::string, std::chrono::nanoseconds> last_;  // GUARDED_BY(mu_): "pid/tid" -> its wait so far
    mutable Clock::time_point sampled_at_ = start_;                // GUARDED_BY(mu_)
    // The moments some thread waited, as [from, to) spans; merged when read.
    mutable std::vector<std::pair<Clock::time_point, Clock::time_point>> waits_;  // GUARDED_BY(mu_)
    std::thread sampler_;
};

// "12.3 s (of 14.1 s, 1.8 s held back)", for failure messages.
std::ostream& operator<<(std::ostream& os, const CouldRun& span);

}  // namespace vortell::mcp::test
