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

namespace vortell::testing {

inline constexpr std::chrono::seconds kPatience{20};  // a wait that takes this long has hung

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

}  // namespace vortell::testing
