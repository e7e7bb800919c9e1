// A benchmark program's smoke run: the test build runs every program once under CTest with
// VORTELL_BENCH_SMOKE set (bench/CMakeLists.txt), so that a benchmark that aborts, crashes or can
// no longer measure fails `make test`, not the next `make bench`. In a smoke run each benchmark
// runs once over a small fixture, at no pace: the path it takes is the measuring run's, its
// figures mean nothing.
#pragma once

#include <chrono>
#include <cstdlib>

namespace vortell::bench {

inline bool smoke() {
    static const bool on = [] {
        const char* v = std::getenv("VORTELL_BENCH_SMOKE");
        return v != nullptr && *v != '\0' && *v != '0';
    }();
    return on;
}

// `full` when measuring, `small` in a smoke run: a fixture's size, a count of repeats.
template <class T>
T sized(T full, T small) {
    return smoke() ? small : full;
}

// A benchmark's fixed number of iterations: one in a smoke run.
inline int iterations(int full) { return smoke() ? 1 : full; }

// A benchmark's own minimum time [s]: the least there is in a smoke run (one iteration).
inline double min_time(double full) { return smoke() ? 1e-9 : full; }

// A wait that stands for a call's pace or a window of time: none in a smoke run.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> paced(std::chrono::duration<Rep, Period> full) {
    return smoke() ? std::chrono::duration<Rep, Period>::zero() : full;
}

}  // namespace vortell::bench
