// One application per data folder: the folder's lock and the socket through which a later start
// asks the running application to show its window or to run its command.
#include "app/instance.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vortell::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

OtherInstance holder(Result<std::variant<InstanceLock, OtherInstance>>& r) {
    EXPECT_TRUE(r) << r.error();
    const auto* other = std::get_if<OtherInstance>(&*r);
    EXPECT_NE(other, nullptr) << "the lock was taken twice";
    return other ? *other : OtherInstance{};
}

TEST(InstanceLock, OneHolderAtATimeWhoSaysWhoItIs) {
    test::TempDir dir;
    auto first = InstanceLock::try_acquire(dir.path(), InstanceRole::app);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));
    EXPECT_EQ(fs::status(dir.path() / "vortell.lock").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto second = InstanceLock::try_acquire(dir.path(), InstanceRole::app);
    const OtherInstance other = holder(second);
    EXPECT_EQ(other.pid, ::getpid());
    EXPECT_EQ(other.role, InstanceRole::app);
    // An application holding it is answered at once, however long a start would wait for a
    // command-line run.
    auto waited = InstanceLock::acquire(dir.path(), InstanceRole::invoke, 60s);
    EXPECT_EQ(holder(waited).role, InstanceRole::app);

    first = fail(AppError::internal("released"));  // the holder ends
    auto again = InstanceLock::try_acquire(dir.path(), InstanceRole::invoke);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(*again));
    auto behind = InstanceLock::acquire(dir.path(), InstanceRole::app, 0ms);
    EXPECT_EQ(holder(behind).role, InstanceRole::invoke);

    // A start waiting for a command-line run gets the lock once that run ends.
    auto waiting = std::async(std::launch::async, [&] { return InstanceLock::acquire(dir.path(), InstanceRole::app, 60s); });
    again = fail(AppError::internal("released"));
    auto taken = waiting.get();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(std::holds_alternative<InstanceLock>(*taken));
}

TEST(InstanceServer, ShowsTheWindowAndRunsCommandsForALaterStart) {
    test::TempDir dir;
    // A data folder whose socket path is too long for a socket address is reached all the same.
    const fs::path deep = dir.path() / std::string(60, 'a') / std::string(60, 'b');
    fs::create_directories(deep);
    for (const fs::path& folder : {dir.path(), deep}) {
        SCOPED_TRACE(folder.string());
        auto server = InstanceServer::listen(folder);
        ASSERT_TRUE(server) << server.error();
        std::atomic<int> shown{0};
        InstanceHandlers handlers;
        handlers.show = [&] {
            ++shown;
            return true;
        };
        handlers.invoke = [](std::string cmd, json::Value args, bridge::ReplyFn reply) {
            if (cmd == "echo") return reply(bridge::CommandReply::ok(json::Ordered{{"z", args["x"]}, {"a", 1}}));
            if (cmd == "broken") return reply(bridge::CommandReply::failed(AppError::make(ErrorCode::conflict, "Busy.")));
            reply(bridge::CommandReply::refused("unknown command: " + cmd));
        };
        // A start asking before the answering begins waits in the backlog.
        auto early = std::async(std::launch::async, [&] { return ask_to_show(folder, 30s); });
        (*server)->serve(handlers);
        auto answer = early.get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->shown);
        EXPECT_EQ(shown.load(), 1);

        auto echoed = forward_command(folder, "echo", json::Value{{"x", "ă"}}, 30s);
        ASSERT_TRUE(echoed) << echoed.error();
        EXPECT_EQ(echoed->kind, bridge::CommandReply::Kind::result);
        EXPECT_EQ(echoed->text, R"({"z":"ă","a":1})");  // the writer's key order kept
        auto broken = forward_command(folder, "broken", json::Value::object(), 30s);
        ASSERT_TRUE(broken);
        EXPECT_EQ(broken->kind, bridge::CommandReply::Kind::error);
        EXPECT_EQ(broken->error, (AppError{ErrorCode::conflict, "Busy."}));
        auto refused = forward_command(folder, "nope", json::Value::object(), 30s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->kind, bridge::CommandReply::Kind::rejected);
        EXPECT_EQ(refused->text, "unknown command: nope");

        (*server)->stop();
        EXPECT_FALSE(fs::exists(folder / "vortell.sock"));
        EXPECT_EQ(ask_to_show(folder, 200ms).error().code, ErrorCode::network);
    }
}

TEST(InstanceTexts, SayWhichFolderAndWhichProcess) {
    EXPECT_EQ(already_running_text(i18n::UiLanguage::en, "/home/ana/.local/share/vortell", 4242),
              "Vortell is already running with the data folder /home/ana/.local/share/vortell (process 4242). "
              "This start ends without changing anything: use the running application or quit it first.");
    EXPECT_EQ(handed_over_text(i18n::UiLanguage::ro),
              "Vortell rulează deja cu acest dosar de date; i-am adus fereastra în față.");
}

}  // namespace
}  // namespace vortell::app
