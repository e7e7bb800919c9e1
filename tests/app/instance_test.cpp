// One application per data folder: the folder's lock and the socket through which a later start
// asks the running application to show its window or to run its command.
#include "app/instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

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

// A lock file with a second name (a hard link: a file of the user's linked in, a backup made of
// links) is never written: a lock file of its own takes the name, already locked, and the other
// name keeps its bytes; the lock holds as ever.
TEST(InstanceLock, AFileWithASecondNameIsReplacedNeverWritten) {
    test::TempDir dir;
    const fs::path mine = dir.path() / "mine";
    { std::ofstream(mine) << "the user's own words\n"; }
    fs::create_hard_link(mine, dir.path() / "vortell.lock");
    auto first = InstanceLock::try_acquire(dir.path(), InstanceRole::app);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));
    std::ifstream in(mine);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own words\n");
    EXPECT_EQ(fs::hard_link_count(mine), 1u);
    EXPECT_EQ(fs::hard_link_count(dir.path() / "vortell.lock"), 1u);
    auto second = InstanceLock::try_acquire(dir.path(), InstanceRole::invoke);
    const OtherInstance other = holder(second);
    EXPECT_EQ(other.pid, ::getpid()) << "the lock did not pass to the new file";
    EXPECT_EQ(other.role, InstanceRole::app);
}

// What is not a lock file at the lock's name: a link (dangling, or to a file of the user's outside
// the folder), a socket, a named pipe or an empty folder is removed and a lock file of the
// application's own takes its place, nothing is created or written outside the folder, and the
// lock holds as ever; a folder with files in it is left as it is, and the start is refused with a
// message that names the path and says what to do.
TEST(InstanceLock, WhatIsNotALockFileAtItsNameIsReplacedOrRefused) {
    i18n::set_app_lang(i18n::UiLanguage::en);
    struct Romanian {
        ~Romanian() { i18n::set_app_lang(i18n::UiLanguage::ro); }
    } back_to_romanian;
    test::TempDir outside;
    struct Case {
        const char* what;
        std::function<void(const fs::path& lock)> make;
        bool replaced;
    };
    const fs::path target = outside.path() / "elsewhere";
    const fs::path users = outside.path() / "users-file";
    const Case cases[] = {
        {"a dangling link", [&](const fs::path& lock) { fs::create_symlink(target, lock); }, true},
        {"a link to a file of the user's",
         [&](const fs::path& lock) {
             std::ofstream(users) << "the user's own words\n";
             fs::create_symlink(users, lock);
         },
         true},
        {"a socket",
         [](const fs::path& lock) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, lock.c_str(), sizeof addr.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
             ::close(fd);
         },
         true},
        {"a named pipe", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true},
        {"an empty folder", [](const fs::path& lock) { fs::create_directory(lock); }, true},
        {"a folder with files in it",
         [](const fs::path& lock) {
             fs::create_directory(lock);
             std::ofstream(lock / "notes.txt") << "kept\n";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path lock = dir.path() / "vortell.lock";
        c.make(lock);
        auto first = InstanceLock::try_acquire(dir.path(), InstanceRole::invoke);
        EXPECT_FALSE(fs::exists(target)) << "created the link's target outside the folder";
        if (fs::exists(users)) {
            std::ifstream in(users);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own words\n");
        }
        if (!c.replaced) {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().message, "In place of the lock file " + lock.string() +
                                                 " there is a folder with files in it; Vortell leaves it alone. Move it "
                                                 "elsewhere or delete it, then start Vortell again.");
            EXPECT_TRUE(fs::exists(lock / "notes.txt"));
            continue;
        }
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << "not a file of its own at the name";
        auto second = InstanceLock::try_acquire(dir.path(), InstanceRole::app);
        const OtherInstance other = holder(second);
        EXPECT_EQ(other.pid, ::getpid());
        EXPECT_EQ(other.role, InstanceRole::invoke);
        fs::remove(users);
    }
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
        std::mutex tokens_mu;
        std::vector<std::string> tokens;  // GUARDED_BY(tokens_mu)
        ShowAnswer given;  // GUARDED_BY(tokens_mu)
        given.outcome = ShowOutcome::presented;
        given.active = true;
        InstanceHandlers handlers;
        handlers.show = [&](const std::string& token) {
            ++shown;
            std::lock_guard lock(tokens_mu);
            tokens.push_back(token);
            return given;
        };
        handlers.invoke = [](std::string cmd, json::Value args, bridge::ReplyFn reply) {
            if (cmd == "echo") return reply(bridge::CommandReply::ok(json::Ordered{{"z", args["x"]}, {"a", 1}}));
            if (cmd == "broken") return reply(bridge::CommandReply::failed(AppError::make(ErrorCode::conflict, "Busy.")));
            reply(bridge::CommandReply::refused("unknown command: " + cmd));
        };
        // A start asking before the answering begins waits in the backlog.
        auto early = std::async(std::launch::async, [&] { return ask_to_show(folder, "", 30s); });
        (*server)->serve(handlers);
        auto answer = early.get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->outcome, ShowOutcome::presented);
        EXPECT_EQ(answer->active, true);
        EXPECT_EQ(shown.load(), 1);

        // The launcher's token reaches the window as it was sent; one that is not a token (it
        // would go on to the window system) does not, and the window still comes. What the
        // desktop did with the window (active or left behind, the tray there or not) comes back.
        const std::string x11_id = "xfce4-panel-1234-host-vortell-0_TIME3719025";
        struct Case {
            std::string sent;
            ShowOutcome outcome;
            std::optional<bool> active;
            bool in_tray;
            std::string handed_on;
        };
        const Case cases[] = {
            {x11_id, ShowOutcome::presented, true, false, x11_id},
            {"0f5ab3c2-9e1d-4b7a-8c66-3d2e1f0a9b88", ShowOutcome::no_window, std::nullopt, false,
             "0f5ab3c2-9e1d-4b7a-8c66-3d2e1f0a9b88"},
            {"a b", ShowOutcome::busy, std::nullopt, true, ""},
            {"new:\nID=x", ShowOutcome::presented, false, true, ""},
            {std::string(257, 'a'), ShowOutcome::presented, false, false, ""},
            {"", ShowOutcome::presented, std::nullopt, false, ""},  // an application that does not say
        };
        for (const auto& c : cases) {
            {
                std::lock_guard lock(tokens_mu);
                given.outcome = c.outcome;
                given.active = c.active;
                given.in_tray = c.in_tray;
            }
            auto got = ask_to_show(folder, c.sent, 30s);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->outcome, c.outcome) << c.sent;
            EXPECT_EQ(got->active, c.active) << c.sent;
            EXPECT_EQ(got->in_tray, c.in_tray) << c.sent;
            std::lock_guard lock(tokens_mu);
            EXPECT_EQ(tokens.back(), c.handed_on) << c.sent;
        }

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
        EXPECT_EQ(ask_to_show(folder, "", 200ms).error().code, ErrorCode::network);
    }
}

TEST(ActivationToken, OnlyAShortPrintableTokenFromTheEnvironmentIsHandedOn) {
    struct Case {
        const char* xdg;   // XDG_ACTIVATION_TOKEN, null: unset
        const char* x11;   // DESKTOP_STARTUP_ID, null: unset
        std::optional<std::string> token;
    };
    const std::string longest(256, 'k');
    const std::string too_long(257, 'k');
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"wl-token-1", "gnome-shell-7-host-vortell-2_TIME99", "wl-token-1"},  // Wayland's first
        {nullptr, "gnome-shell-7-host-vortell-2_TIME99", "gnome-shell-7-host-vortell-2_TIME99"},
        {"", "x11-id", "x11-id"},
        {"bad token", "x11-id", "x11-id"},  // a bad one is passed over, not handed on
        {"tab\there", nullptr, std::nullopt},
        {"ă", nullptr, std::nullopt},
        {longest.c_str(), nullptr, longest},
        {too_long.c_str(), nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.x11 ? c.x11 : "(unset)"));
        c.xdg ? ::setenv("XDG_ACTIVATION_TOKEN", c.xdg, 1) : ::unsetenv("XDG_ACTIVATION_TOKEN");
        c.x11 ? ::setenv("DESKTOP_STARTUP_ID", c.x11, 1) : ::unsetenv("DESKTOP_STARTUP_ID");
        EXPECT_EQ(activation_token_from_environment(), c.token);
    }
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
}

TEST(InstanceTexts, SayWhichFolderAndWhichProcess) {
    EXPECT_EQ(already_running_text(i18n::UiLanguage::en, "/home/ana/.local/share/vortell", 4242),
              "Vortell is already running with the data folder /home/ana/.local/share/vortell (process 4242). "
              "This start ends without changing anything: use the running application or quit it first.");
    EXPECT_EQ(no_window_text(i18n::UiLanguage::en, "/home/ana/.local/share/vortell", 4242),
              "Vortell is already running with the data folder /home/ana/.local/share/vortell (process 4242), but "
              "without a window: it has no display to show one on. This start ends without changing anything.");
}

TEST(InstanceTexts, APresentedWindowSaysOnlyWhatTheDesktopDid) {
    struct Case {
        std::optional<bool> active;
        bool in_tray;
        i18n::UiLanguage lang;
        std::string text;
    };
    const Case cases[] = {
        {true, true, i18n::UiLanguage::en,
         "Vortell is already running with this data folder; its window was asked to come to the front and is now the "
         "active window."},
        {false, false, i18n::UiLanguage::en,
         "Vortell is already running with this data folder; its window was asked to come to the front, but the "
         "desktop did not bring it forward. Switch to it from the list of open windows (for example with Alt+Tab)."},
        {false, true, i18n::UiLanguage::en,
         "Vortell is already running with this data folder; its window was asked to come to the front, but the "
         "desktop did not bring it forward. Switch to it from the list of open windows (for example with Alt+Tab), "
         "or choose “Open Vortell” on Vortell's icon in the system tray."},
        {std::nullopt, true, i18n::UiLanguage::en,
         "Vortell is already running with this data folder; its window was asked to come to the front."},
        {false, true, i18n::UiLanguage::ro,
         "Vortell rulează deja cu acest dosar de date; i-am cerut ferestrei să vină în față, dar desktopul nu a "
         "adus-o în față. Treci la ea din lista ferestrelor deschise (de exemplu cu Alt+Tab) sau alege „Deschide "
         "Vortell” din iconița Vortell din zona de notificare a sistemului."},
    };
    for (const auto& c : cases) {
        ShowAnswer answer;
        answer.outcome = ShowOutcome::presented;
        answer.active = c.active;
        answer.in_tray = c.in_tray;
        answer.lang = c.lang;
        EXPECT_EQ(presented_text(answer), c.text);
    }
}

}  // namespace
}  // namespace vortell::app
