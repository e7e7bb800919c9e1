// The availability monitor: publishing only on change, the outage and back-online notices with
// their 30 s rule (a manual clock), and the loop that merges bursts of wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>


#include "core/i18n.h"
#include "core/log.h"
#include "platform/runtime/runtime.h"
#include "server/availability_monitor.h"
#include "wait.h"

namespace vortell::server::availability {
namespace {

using namespace std::chrono_literals;
using vortell::test::eventually;
using models::NumberStatus;

// One stream number on a manual address: `ready` decides whether it is ready or down.
struct World {
    std::mutex mu;
    bool ready = true;
    bool takes_calls = true;
    std::uint32_t active_calls = 0;
    std::atomic<int> gathers{0};

    Inputs inputs() {
        ++gathers;
        std::lock_guard lock(mu);
        Inputs in;
        in.stream.server.running = true;
        in.stream.source = telephony::PublicUrlSource::manual;
        in.agents["a1"] = {"Ana", false};
        models::PhoneNumber n;
        n.id = "n1";
        n.e164 = "+40211111111";
        n.agent_id = "a1";
        n.status = ready ? NumberStatus::active : NumberStatus::error;
        in.numbers = {n};
        in.takes_calls = takes_calls;
        in.active_calls = active_calls;
        in.now_ms = 1765792800000 + gathers * 1000;  // a new time at every snapshot
        in.tz = timezone::resolve("UTC", std::nullopt);
        return in;
    }
    void set(bool r, bool calls = true) {
        std::lock_guard lock(mu);
        ready = r;
        takes_calls = calls;
    }
};

class Monitoring : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        MonitorEnv env;
        env.gather = [this] { return world_.inputs(); };
        env.publish = [this](const Availability& a) {
            std::lock_guard lock(mu_);
            published_.push_back(a);
        };
        env.notify = [this](const std::string& title, const std::string& body) -> Result<void> {
            std::lock_guard lock(mu_);
            notices_.push_back(title + " | " + body);
            return {};
        };
        MonitorOptions options;
        options.clock = &clock_;
        monitor_ = Monitor::create(std::move(env), options);
    }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    std::vector<std::string> notices() {
        std::lock_guard lock(mu_);
        return notices_;
    }
    std::size_t published() {
        std::lock_guard lock(mu_);
        return published_.size();
    }
    // Refreshes every 5 s for `span`, as the loop does while an outage is timed.
    void run_for(std::chrono::seconds span) {
        for (auto t = 0s; t < span; t += 5s) {
            clock_.advance(5s);
            monitor_->refresh();
        }
    }

    World world_;
    runtime::ManualClock clock_;
    std::shared_ptr<Monitor> monitor_;
    std::mutex mu_;
    std::vector<Availability> published_;
    std::vector<std::string> notices_;
};

TEST_F(Monitoring, PublishesOnlyWhatChangedApartFromTheTime) {
    monitor_->refresh();
    monitor_->refresh();
    EXPECT_EQ(published(), 1u);
    world_.active_calls = 1;
    monitor_->refresh();
    EXPECT_EQ(published(), 2u);
    EXPECT_EQ(monitor_->last()->active_calls, 1u);
}

TEST_F(Monitoring, AShortOutageStaysQuietALongOneIsToldOnceAndSoIsTheRecovery) {
    const std::string down = "Twilio didn't receive the app's address for this number.";
    monitor_->refresh();
    world_.set(false);
    monitor_->refresh();
    EXPECT_TRUE(monitor_->pending());
    run_for(25s);
    world_.set(true);
    monitor_->refresh();
    EXPECT_FALSE(monitor_->pending());
    EXPECT_TRUE(notices().empty());

    world_.set(false);
    monitor_->refresh();
    run_for(35s);
    EXPECT_FALSE(monitor_->pending());
    EXPECT_EQ(notices(), std::vector<std::string>{"Vortell isn't taking calls | " + down});
    run_for(60s);
    EXPECT_EQ(notices().size(), 1u);

    world_.set(true);
    monitor_->refresh();
    EXPECT_EQ(notices().back(), "Vortell is taking calls again | Number +40211111111 is receiving calls.");
    monitor_->refresh();
    EXPECT_EQ(notices().size(), 2u);
}

TEST_F(Monitoring, AnOutageTheOwnerChoseIsNeverTold) {
    world_.set(true, false);
    monitor_->refresh();
    EXPECT_TRUE(monitor_->last()->intentional);
    run_for(120s);
    EXPECT_FALSE(monitor_->pending());
    EXPECT_TRUE(notices().empty());
}

TEST_F(Monitoring, AFailedNoticeIsNotRepeated) {
    MonitorEnv env;
    int tries = 0;
    env.gather = [this] { return world_.inputs(); };
    env.notify = [&tries](const std::string&, const std::string&) -> Result<void> {
        ++tries;
        return fail(AppError::make(ErrorCode::internal, "no notification daemon"));
    };
    MonitorOptions options;
    options.clock = &clock_;
    auto monitor = Monitor::create(std::move(env), options);
    world_.set(false);
    monitor->refresh();
    for (int i = 0; i < 20; ++i) {
        clock_.advance(5s);
        monitor->refresh();
    }
    EXPECT_EQ(tries, 1);
}

TEST(MonitorLoop, ABurstOfWakeUpsCostsOneRecomputationPerSettlingPeriod) {
    runtime::Runtime rt;
    rt.start();
    World world;
    runtime::ManualClock clock;  // the settling periods; the 20 s pause runs on real time
    MonitorEnv env;
    env.gather = [&world] { return world.inputs(); };
    MonitorOptions options;
    options.clock = &clock;
    options.settle = 200ms;
    auto monitor = Monitor::create(std::move(env), options);
    monitor->start(rt.executor());
    ASSERT_TRUE(eventually([&] { return world.gathers.load() >= 1; }));
    EXPECT_EQ(world.gathers.load(), 1);  // the first one, at once
    auto settling = [&] { return clock.pending() == 1; };

    // Ten wake-ups 100 ms apart: one recomputation per 200 ms settling period, never one per
    // wake-up. Each period is awaited before the next wake-up, so that every wake-up falls in the
    // period the count below expects.
    monitor->wake();
    ASSERT_TRUE(eventually(settling));
    for (int i = 1; i < 10; ++i) {
        clock.advance(100ms);
        if (i % 2 == 0) {
            // A period ended: its recomputation, then the next period for the wake-ups it merged.
            ASSERT_TRUE(eventually([&] { return world.gathers.load() == 1 + i / 2 && settling(); })) << i;
        }
        monitor->wake();
    }
    clock.advance(100ms);  // the fifth period ends, with the last wake-up stored
    ASSERT_TRUE(eventually([&] { return world.gathers.load() == 6 && settling(); }));
    clock.advance(200ms);  // a sixth period without wake-ups ends the burst
    ASSERT_TRUE(eventually([&] { return world.gathers.load() == 7; }));
    // Quiet: nothing more before the 20 s pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(world.gathers.load(), 7);
    EXPECT_EQ(clock.pending(), 0u);

    // The application stops it at shutdown, where the services' last events have just woken it
    // (it is settling): that is its ordinary end, not an error.
    log::TestCapture captured("server");
    monitor->wake();
    ASSERT_TRUE(eventually(settling));
    std::weak_ptr<Monitor> running = monitor;  // the loop holds the monitor until it ends
    monitor->stop();
    monitor.reset();
    ASSERT_TRUE(eventually([&] { return running.expired(); })) << "the loop did not end";
    std::this_thread::sleep_for(100ms);  // its end is reported right after
    for (const auto& line : captured.lines()) EXPECT_EQ(line.find("bucla s-a oprit"), std::string::npos) << line;
    rt.stop();
    rt.join();
}

}  // namespace
}  // namespace vortell::server::availability
