// Splitting one CPU-bound job between a few short-lived threads.
//
//   util::parallel_for(rows, 8, [&](std::size_t from, std::size_t to) { ... rows [from, to) ... });
//
// The calling thread works too, and the call returns once every piece is done. The range is cut
// into a few pieces per thread, taken in turn by whichever thread is free, so one thread that gets
// less CPU (a busy or virtual machine) does not hold the others up. A thread that cannot be
// started leaves its share to the ones running.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vortell::util {

// Runs fn(from, to) over [0, n) on up to `max_threads` threads (this one included, and never more
// than the machine has).
template <class F>
void parallel_for(std::size_t n, std::size_t max_threads, F&& fn) {
    if (n == 0) return;
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::clamp<std::size_t>(std::min(max_threads, hardware), 1, n);
    if (threads == 1) {
        fn(std::size_t{0}, n);
        return;
    }
    const std::size_t pieces = std::min(n, threads * 4), step = (n + pieces - 1) / pieces;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t piece; (piece = next.fetch_add(1)) * step < n;) fn(piece * step, std::min(n, (piece + 1) * step));
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
}

}  // namespace vortell::util
