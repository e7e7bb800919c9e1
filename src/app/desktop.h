// The application's side of the desktop shell: what the core asks of the window, the tray and
// the notifications, whether or not a display exists. Without one every window and tray
// operation does nothing and notifications fail with the localised error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/thread_pool.hpp>

#include "app/state.h"
#include "core/error.h"

namespace vortell::platform::shell {
class Desktop;
}

namespace vortell::app {

// The kind of a desktop notification and the setting that must be on for it to be shown.
enum class NotifyKind : std::uint8_t {
    transfer = 0,      // notify_transfer
    error = 1,         // notify_error
    new_call = 2,      // notify_new_call
    availability = 3,  // notify_error
    test = 4,          // always (as any value above 4)
    storage = 5,       // always: the calls are not being saved (the data disk is full)
};

// Whether `settings` let a notification of `kind` through.
bool notification_allowed(const models::Settings& settings, NotifyKind kind);

// How a notification reaches the desktop's notification server.
using ShowFn = std::function<Result<void>(const std::string& title, const std::string& body)>;

class DesktopHost {
public:
    // `desktop` may be null (no display). `notices`: where `notify_later` shows its notices (the
    // blocking pool), one at a time; the job owns what it touches but `desktop`, which must
    // outlive the pool's run. `test_show` stands in for the desktop's notification server (tests).
    DesktopHost(AppStatePtr state, platform::shell::Desktop* desktop, boost::asio::thread_pool::executor_type notices,
                ShowFn test_show = {});

    // Posts the tray switch to the main thread; fails only when it cannot be posted.
    Result<void> set_tray_enabled(bool on);
    void relabel_tray();
    void show_main();
    // Shows a notification when the settings allow its kind: true shown, false filtered out;
    // `internal` "Couldn't show the notification: {}" when no notification server takes it.
    // Waits for the desktop's notification server (D-Bus), which may take 25 s when it hangs: the
    // one job that shows the notices calls it, nothing else.
    Result<bool> notify(NotifyKind kind, const std::string& title, const std::string& body);
    // The same without waiting for the desktop, for what a call, the database's room watch or a
    // background task tells the owner: filtered by the settings here (false: filtered out), then
    // shown on `notices`, a failure logged there ("notificare: …"). At most `kNoticesWaiting` wait
    // to be shown: past that a notice is dropped and logged, so a notification server that hangs
    // while calls come costs neither a thread of theirs nor memory for each.
    bool notify_later(NotifyKind kind, std::string title, std::string body);
    // The owner's test of the notifications (kind test: shown whatever the settings say), through
    // the same queue as every other notice, and what the notification server said: true shown, or
    // `notify`'s error. A test asked for while another still waits in the queue joins it instead of
    // queueing one more, so however often it is pressed the queue holds at most one and the
    // notices one blocking-pool thread; no other work waits behind them. One that cannot be queued
    // (`kNoticesWaiting` wait already) or not shown within `limit` (a server that hangs, notices
    // ahead of it) answers `internal` "Couldn't show the notification: the notification server
    // isn't responding." at once or at the limit. A coroutine holding no thread meanwhile.
    static constexpr std::chrono::seconds kTestNoticeWait{30};
    boost::asio::awaitable<Result<bool>> notify_test(std::string title, std::string body,
                                                     std::chrono::milliseconds limit = kTestNoticeWait);

    // Keeps the tray in step with keep-in-tray and the UI language.
    void follow_settings();

private:
    static constexpr std::size_t kNoticesWaiting = 16;
    // Who waits for a test notice's outcome; called on the job's thread, quickly.
    using Told = std::function<void(const Result<bool>&)>;
    struct Notice {
        NotifyKind kind = NotifyKind::test;
        std::string title;
        std::string body;
        std::shared_ptr<std::vector<Told>> told;  // a test's: everyone who asked for it
    };
    // The notices waiting to be shown, which one job of `notices_ex_` shows in turn.
    struct Notices {
        std::mutex mu;
        std::deque<Notice> waiting;  // GUARDED_BY(mu)
        bool showing = false;        // GUARDED_BY(mu): a job shows them
        // The test notice still waiting in `waiting`, which a new test joins.
        std::shared_ptr<std::vector<Told>> test_waiting;  // GUARDED_BY(mu)
    };
    // What showing the notices touches, shared with the job that shows them: a host may go while
    // that job, having told a test's last asker, still finishes.
    struct Shared {
        Shared(AppStatePtr s, platform::shell::Desktop* d, ShowFn t)
            : state(std::move(s)), desktop(d), test_show(std::move(t)) {}
        AppStatePtr state;
        platform::shell::Desktop* desktop;
        ShowFn test_show;
        Notices notices;
        Result<bool> notify(NotifyKind kind, const std::string& title, const std::string& body) const;
    };
    // Queues `notice` (false: the queue is full) and starts the job unless it runs.
    bool enqueue(Notice notice);
    // REQUIRES: shared_->notices.mu is held, with a notice just queued.
    void start_showing_locked();
    static void show_waiting(Shared& shared);

    std::shared_ptr<Shared> shared_;
    boost::asio::thread_pool::executor_type notices_ex_;
};

}  // namespace vortell::app
