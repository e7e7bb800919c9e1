// Waiting in a test for what other threads do.
//
// CI runs the test programs two at a time on two cores that other work often starves, so a
// thread the test waits for may not run for seconds. A wait for something that must happen is
// therefore bounded generously: it returns as soon as the condition holds, and its bound is
// only reached when the test fails anyway. Checking that something does NOT happen is a
// different matter: a short observation after the steps before it were awaited, never one of
// these waits with a small bound.
#pragma once

#include <chrono>
#include <thread>

namespace vortell::test {

// The bound of a wait for something that must happen.
inline constexpr std::chrono::seconds kEventually{60};

// Polls `done` every few milliseconds until it holds (true) or `limit` passes (false).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kEventually) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vortell::test
