// The locality tool's answer computed on a blocking pool while the caller's executor stays free.
#include "places/blocking.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "places/lookup.h"

namespace vortell::places {
namespace {

TEST(PlaceBlocking, AnswerOnThePoolResumesOnTheCaller) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    warm_up(pool);
    std::optional<runtime::Outcome<std::string>> got;
    std::thread::id resumed_on;
    // Captures by reference, so got and resumed_on must outlive the coroutine; io.run() below
    // finishes it within this scope.
    auto task = [&]() -> boost::asio::awaitable<void> {
        auto text = co_await answer_on(pool, "Florești", std::string("Cluj"), 1);
        resumed_on = std::this_thread::get_id();
        got = std::move(text);
    };
    boost::asio::co_spawn(io, task, boost::asio::detached);
    // Runs the coroutine on the test's own thread and returns once it has ended, so the id stored
    // after the co_await can be compared with this thread's.
    io.run();
    pool.join();
    // An exception in the detached coroutine would leave got empty, so the optional is checked
    // before the Outcome inside it.
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message;
    EXPECT_EQ(**got, answer("Florești", "Cluj", 1));
    EXPECT_TRUE((*got)->starts_with("REZULTAT: "));
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vortell::places
