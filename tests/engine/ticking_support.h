// What the frame clock's drainer tests share: a runtime of two threads (stopped and joined with
// what still waits on it, however the test ends) and a manual clock ticked as fast as it goes on
// a thread of its own, as on a busy machine where the clock's thread runs between any two steps.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/live/frame_clock.h"

namespace vortell::engine::test {

// Two threads, so that one stuck in a drain leaves the other to the rest.
struct TwoThreadRuntime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    TwoThreadRuntime() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~TwoThreadRuntime() {
        busy.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

// Ticks a manual clock as fast as it goes, as long as it lives.
struct Ticker {
    std::shared_ptr<FrameClock> clock;
    std::atomic<bool> ticking{true};
    std::thread thread{[this] {
        while (ticking.load()) clock->tick();
    }};
    explicit Ticker(std::shared_ptr<FrameClock> c) : clock(std::move(c)) {}
    ~Ticker() {
        ticking = false;
        thread.join();
    }
};

}  // namespace vortell::engine::test
