// The owner's test of the notifications goes through the notices' one queue: with the desktop's
// notification server hanging (an answer over D-Bus takes its 25 s), the test pressed again and
// again holds one blocking-pool thread at most, and an export on that pool runs beside it.
#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/desktop.h"
#include "commands/commands_support.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

namespace asio = boost::asio;
using vortell::test::eventually;

class Notices : public CoreFixture {};

TEST_F(Notices, TestNotificationsPressedWhileTheServerHangsLeaveTheBlockingPoolToAnExport) {
    // Whatever fails below, it is let go in the end.
    Held server;
    auto hung = server.waited();
    auto asked = std::make_shared<std::atomic<int>>(0);
    app::DesktopHost desktop(state_, nullptr, rt_->blocking_pool().get_executor(),
                             [hung, asked](const std::string&, const std::string&) -> Result<void> {
                                 asked->fetch_add(1);
                                 hung.wait();
                                 return {};
                             });
    // More presses than the pool has threads (two), each waiting for the server.
    constexpr int kPresses = 6;
    std::vector<std::future<Result<bool>>> presses;
    auto press = [&](std::chrono::milliseconds limit) {
        auto showing = desktop.notify_test("Vortell", "Notifications are working.", limit);
        return asio::co_spawn(rt_->executor(), std::move(showing), asio::use_future);
    };
    presses.push_back(press(app::DesktopHost::kTestNoticeWait));
    ASSERT_TRUE(eventually([&] { return asked->load() == 1; }));
    for (int i = 1; i < kPresses; ++i) presses.push_back(press(app::DesktopHost::kTestNoticeWait));

    // The export runs meanwhile on the other thread of the pool.
    (void)ok("agent_create_from_template", {{"template", "support"}});
    auto exporting = std::async(std::launch::async, [&] {
        return call("transfer_export", {{"path", (root_ / "beside").string()},
                                        {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    });
    ASSERT_EQ(exporting.wait_for(vortell::test::kEventually), std::future_status::ready)
        << "the export waited behind the test notifications";
    EXPECT_EQ(exporting.get().kind, bridge::CommandReply::Kind::result);
    EXPECT_EQ(asked->load(), 1) << "the server was asked again while it hung";

    // A press that the server does not answer in time hears why; the others still wait.
    auto late = press(std::chrono::milliseconds(200)).get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, ErrorCode::internal);
    EXPECT_EQ(late.error().message, "Couldn't show the notification: the notification server isn't responding.");
    for (auto& p : presses) EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The server answers: the first press hears it, and the ones that came while it was being
    // shown hear the one test shown after it.
    server.release();
    for (auto& p : presses) {
        auto shown = p.get();
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_TRUE(*shown);
    }
    EXPECT_EQ(asked->load(), 2);
}

// The host may go while its notices' job still shows one (a host of a test, or one whose owner
// stops it while the server hangs): the job owns what it touches, finishes, and lets it go.
TEST_F(Notices, AHostGoneWhileItsNoticeIsShownLeavesTheJobWhatItTouches) {
    Held server;
    auto hung = server.waited();
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto kept = std::make_shared<int>(0);  // goes with the stand-in, once nothing holds it
    std::weak_ptr<int> stand_in = kept;
    auto desktop = std::make_unique<app::DesktopHost>(
        state_, nullptr, rt_->blocking_pool().get_executor(),
        [hung, asked, kept = std::move(kept)](const std::string&, const std::string&) -> Result<void> {
            asked->fetch_add(1);
            hung.wait();
            return {};
        });
    ASSERT_TRUE(desktop->notify_later(app::NotifyKind::storage, "Vortell", "One"));
    ASSERT_TRUE(desktop->notify_later(app::NotifyKind::storage, "Vortell", "Two"));
    ASSERT_TRUE(eventually([&] { return asked->load() == 1; }));
    desktop.reset();
    server.release();
    ASSERT_TRUE(eventually([&] { return stand_in.expired(); })) << "the job never let go of what it showed with";
    EXPECT_EQ(asked->load(), 2) << "the notice queued behind the first was lost with the host";
}

}  // namespace
}  // namespace vortell::commands::test
