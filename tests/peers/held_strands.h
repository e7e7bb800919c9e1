// For tests of work that runs on one strand while its caller waits on another and may be
// cancelled: each side on a one-thread context of its own, and the step that puts the caller's
// cancellation exactly between the work's end and the caller's resumption.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "wait.h"

namespace vortell::testing {

inline constexpr std::chrono::seconds kPatience = vortell::test::kEventually;  // a wait that takes this long has hung

inline bool arrived(std::future<void>& f) { return f.wait_for(kPatience) == std::future_status::ready; }

// A context running on a thread of its own until the test ends.
struct Loop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

// One held exchange as the worker sees it.
struct Exchange {
    std::promise<void> entered;  // the work began and waits to be released
    std::promise<void> leaving;  // it is about to complete
    bool cancelled = false;      // it ended by its caller's cancellation
};

// On the caller's strand (so the work's end waits there): `release()` lets the held work of `x`
// complete; once it is leaving, `work` (its strand) is held until `held` is ready and the
// caller's cancellation `signal` is emitted, so whatever the cancellation hands to `work` runs
// only after the caller went on. True once emitted.
template <class Release>
bool cancel_as_it_ends(const boost::asio::any_io_executor& caller, const boost::asio::any_io_executor& work,
                       Release release, Exchange& x, boost::asio::cancellation_signal& signal,
                       std::shared_future<void> held) {
    std::promise<bool> sent;
    auto leaving = x.leaving.get_future();
    boost::asio::post(caller, [&] {
        release();
        if (!arrived(leaving)) return sent.set_value(false);
        boost::asio::post(work, [held] { held.wait_for(kPatience); });
        signal.emit(boost::asio::cancellation_type::terminal);
        sent.set_value(true);
    });
    auto done = sent.get_future();
    return done.wait_for(2 * kPatience) == std::future_status::ready && done.get();
}

// The crash of a cancellation handed over by Asio: the caller of a first exchange is cancelled
// just as it ends (above); once that caller went on, a second exchange is started from the
// caller's strand and the work's strand let go, where a stale hand-over would now cancel the
// second exchange or abort the process. `start(x, signal)` starts an exchange held as `x`,
// cancellable through `signal`, and gives a future ready once its caller has the result;
// `release()` lets the held exchange complete. Returns with the second exchange done (unless a
// check failed), for the test to look at what it gave.
template <class Start, class Release>
void cancel_first_then_run_second(const boost::asio::any_io_executor& caller, const boost::asio::any_io_executor& work,
                                  Start start, Release release, Exchange& first, Exchange& second) {
    boost::asio::cancellation_signal cancel_one;
    boost::asio::cancellation_signal cancel_two;  // never emitted
    std::future<void> one_done = start(first, cancel_one);
    auto entered = first.entered.get_future();
    ASSERT_TRUE(arrived(entered));
    std::promise<void> hold;
    ASSERT_TRUE(cancel_as_it_ends(caller, work, release, first, cancel_one, hold.get_future().share()));
    ASSERT_TRUE(arrived(one_done));

    std::promise<std::future<void>> started;
    boost::asio::post(caller, [&] { started.set_value(start(second, cancel_two)); });
    auto two_started = started.get_future();
    ASSERT_EQ(two_started.wait_for(kPatience), std::future_status::ready);
    std::future<void> two_done = two_started.get();
    hold.set_value();
    auto second_entered = second.entered.get_future();
    ASSERT_EQ(second_entered.wait_for(kPatience), std::future_status::ready)
        << "the second exchange ended before reaching the work's strand";
    release();
    ASSERT_TRUE(arrived(two_done));
}

}  // namespace vortell::testing
