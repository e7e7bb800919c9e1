// The watchdog's judgement of a call's job whose lane it took: whether the machine holds the job
// up (its thread waiting for a CPU, or for a lock whose holder does), read at each look from what
// the kernel shows of the threads. Here the kernel's view is a script, look by look, so a thread
// can be shown as the kernel would show it at the moment the watchdog looks.
#include "engine/live/frame_clock_impl.h"

#include <chrono>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace vortell::engine {
namespace {

using namespace std::chrono_literals;
using frame_clock_impl::SchedTimes;
using std::chrono::steady_clock;

// What the kernel shows of the job's thread at a look.
class Script final : public frame_clock_impl::ThreadView {
public:
    bool runnable_now = false;
    std::chrono::nanoseconds ran{}, waited{};  // its scheduler statistics so far

    bool runnable(pid_t) const override { return runnable_now; }
    std::optional<SchedTimes> sched(pid_t) const override { return SchedTimes{ran, waited}; }
    std::optional<pid_t> mutex_holder(pid_t) const override { return std::nullopt; }
    std::chrono::nanoseconds cpu_since(const std::optional<clockid_t>&, std::chrono::nanoseconds) const override {
        return ran;
    }
};

// A job's thread found runnable at every look (every 5 ms, as the watchdog looks), having used
// next to no CPU: held up by the machine while it waited for a CPU most of the time since the
// last look, as a thread behind busy programs does; not when it waited little, as a thread that
// polls with sleeps does (it is runnable now and then, whenever it wakes to look, without waiting
// for a CPU): that one is judged as any job.
TEST(FrameWatchdog, AJobsThreadIsHeldUpOnlyWhileItWaitsForACpu) {
    struct Case {
        const char* what;
        std::chrono::microseconds waited_per_look;
        bool held_up;
    };
    const Case cases[] = {
        {"waiting for a CPU behind busy programs", 4000us, true},
        {"polling with sleeps", 200us, false},
    };
    constexpr auto kLook = 5ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script kernel;
        kernel.runnable_now = true;
        const auto started = steady_clock::now();
        FrameClock::Held held;
        held.tid = 4242;
        held.started = started;
        // The look at the hand-over, 20 ms in; then every 5 ms, well inside `kHeldUpLimit`.
        auto now = started + 20ms;
        (void)frame_clock_impl::held_up(held, now, kernel);
        for (int look = 1; look <= 10; ++look) {
            SCOPED_TRACE(look);
            now += kLook;
            kernel.waited += c.waited_per_look;
            kernel.ran += 20us;
            EXPECT_EQ(frame_clock_impl::held_up(held, now, kernel), c.held_up);
        }
    }
}

}  // namespace
}  // namespace vortell::engine
