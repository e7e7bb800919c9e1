// The retention task: a pass at start-up, then one an hour, and one more whenever the settings
// that rule it change. Passes run on the runtime's blocking pool, one after another, never two at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "platform/runtime/runtime.h"
#include "retention/pass.h"

namespace vortell::retention {

class Loop : public std::enable_shared_from_this<Loop> {
public:
    using Pass = std::function<PassMade()>;

    // Starts the task: the first pass at once, the next ones `period` after the start of the one
    // before (an hour unless a test asks otherwise). `on_deleted` follows every pass that deleted
    // a call, also one that stopped part-way; a failed pass is logged ("retenție: [code] message").
    static std::shared_ptr<Loop> spawn(runtime::Runtime& rt, Pass pass, std::function<void()> on_deleted,
                                       std::chrono::milliseconds period = std::chrono::hours(1));

    // One more pass, soon, on the blocking pool; not waited for.
    void run_soon();

private:
    Loop(runtime::Runtime& rt, Pass pass, std::function<void()> on_deleted);
    void run_once();
    static boost::asio::awaitable<void> hourly(std::shared_ptr<Loop> loop, std::chrono::milliseconds period);

    runtime::Runtime& rt_;
    Pass pass_;
    std::function<void()> on_deleted_;
    std::mutex running_;  // held through a pass
};

}  // namespace vortell::retention
