/*
 * Shows desktop notifications and keeps the tray in step with the settings. notify shows one
 * directly and returns its outcome, while notify_later and notify_test put a notice in a bounded
 * queue that a single job on the notices executor empties in order. Queue, running flag and
 * pending test live in Shared under one mutex, and the job holds its own reference to Shared. A
 * test travels the same queue, with callbacks that carry the outcome back to the waiting
 * coroutines.
 */
#include "app/desktop.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/log_impl.h"
#include "core/i18n.h"
#include "core/log.h"
#include "platform/runtime/channel.h"
#include "platform/shell/shell.h"

namespace vortell::app {

namespace asio = boost::asio;

namespace {

// The placeholder takes the reason, either an error message or one of the two texts below, which
// are therefore worded as the end of a sentence.
constexpr i18n::Text kNotifyFailed{
    "Notificarea nu a putut fi afișată: {}",
    "Couldn't show the notification: {}",
    "Impossibile mostrare la notifica: {}",
    "No se pudo mostrar la notificación: {}",
};

constexpr i18n::Text kNoAnswer{
    "serverul de notificări nu răspunde.",
    "the notification server isn't responding.",
    "il server delle notifiche non risponde.",
    "el servidor de notificaciones no responde.",
};

constexpr i18n::Text kNoDisplay{
    "nu există ecran",
    "no display",
    "nessuno schermo",
    "no hay pantalla",
};

}  // namespace

// Availability notices share the switch of the error kind. Kinds without a case of their own, the
// test among them, are shown whatever the settings say.
bool notification_allowed(const models::Settings& s, NotifyKind kind) {
    switch (kind) {
        case NotifyKind::transfer:
            return s.notify_transfer;
        case NotifyKind::error:
        case NotifyKind::availability:
            return s.notify_error;
        case NotifyKind::new_call:
            return s.notify_new_call;
        default:
            return true;
    }
}

DesktopHost::DesktopHost(AppStatePtr state, platform::shell::Desktop* desktop,
                         boost::asio::thread_pool::executor_type notices, ShowFn test_show)
    : shared_(std::make_shared<Shared>(std::move(state), desktop, std::move(test_show))),
      notices_ex_(notices) {}

Result<void> DesktopHost::set_tray_enabled(bool on) {
    // Without a desktop there is no tray to change, which counts as success.
    if (shared_->desktop == nullptr) return {};
    return shared_->desktop->set_tray_enabled(on);
}

void DesktopHost::relabel_tray() {
    if (shared_->desktop != nullptr) shared_->desktop->relabel_tray();
}

void DesktopHost::show_main() {
    if (shared_->desktop != nullptr) shared_->desktop->show_main();
}

Result<bool> DesktopHost::notify(NotifyKind kind, const std::string& title, const std::string& body) {
    return shared_->notify(kind, title, body);
}

// Three outcomes: true when shown, false when the settings forbid this kind, an error when showing
// it failed.
Result<bool> DesktopHost::Shared::notify(NotifyKind kind, const std::string& title, const std::string& body) const {
    if (!notification_allowed(state->settings(), kind)) return false;
    // An injected show function replaces the desktop, so the lack of a display is an error just
    // when neither exists.
    if (desktop == nullptr && !test_show) {
        return fail(ErrorCode::internal, i18n::format(kNotifyFailed, kNoDisplay.get()));
    }
    if (auto shown = test_show ? test_show(title, body) : desktop->notify(title, body); !shown) {
        return fail(ErrorCode::internal, i18n::format(kNotifyFailed, shown.error().message));
    }
    return true;
}

// False means the settings forbid the kind. True means it was allowed, not that it was shown: a
// full queue drops the notice with a warning.
bool DesktopHost::notify_later(NotifyKind kind, std::string title, std::string body) {
    if (!notification_allowed(shared_->state->settings(), kind)) return false;
    (void)enqueue(Notice{kind, std::move(title), std::move(body), nullptr});
    return true;
}

bool DesktopHost::enqueue(Notice notice) {
    std::lock_guard lock(shared_->notices.mu);
    // The limit keeps a notification server that hangs from growing the queue without end; the
    // newest notice is the one dropped.
    if (shared_->notices.waiting.size() >= kNoticesWaiting) {
        logger().warn("notificare: renunțată, {} așteaptă deja serverul de notificări", kNoticesWaiting);
        return false;
    }
    shared_->notices.waiting.push_back(std::move(notice));
    start_showing_locked();
    return true;
}

// The caller must hold the notices mutex. If a job is already marked as running, nothing is
// posted: it checks the queue under the same mutex before it stops, so it will find the new
// notice.
void DesktopHost::start_showing_locked() {
    if (std::exchange(shared_->notices.showing, true)) return;
    // The job owns what it touches: the host may go before it ends.
    boost::asio::post(notices_ex_, [shared = shared_] { show_waiting(*shared); });
}

// Queues a test notice and waits for its outcome up to the limit. The wait suspends the coroutine
// and holds no lock, as the guard's scope ends before it.
asio::awaitable<Result<bool>> DesktopHost::notify_test(std::string title, std::string body,
                                                        std::chrono::milliseconds limit) {
    const AppError unanswered = AppError::make(ErrorCode::internal, i18n::format(kNotifyFailed, kNoAnswer.get()));
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = runtime::channel<Result<bool>>(executor);
    Told told = [tx](const Result<bool>& shown) { (void)tx.send(shown); };
    bool queued = true;
    {
        auto& notices = shared_->notices;
        std::lock_guard lock(notices.mu);
        // A test still waiting in the queue is shared: this caller gets its outcome too, and its
        // own title and body go unused. Repeated clicks thus take one place in the queue.
        if (notices.test_waiting) {
            notices.test_waiting->push_back(std::move(told));
        } else {
            auto everyone = std::make_shared<std::vector<Told>>();
            everyone->push_back(std::move(told));
            Notice notice{NotifyKind::test, std::move(title), std::move(body), everyone};
            if (notices.waiting.size() >= kNoticesWaiting) {
                queued = false;
            } else {
                // Set only once the notice has a place. Otherwise later tests would join a list
                // that no queued notice would ever answer.
                notices.test_waiting = everyone;
                notices.waiting.push_back(std::move(notice));
                start_showing_locked();
            }
        }
    }
    if (!queued) {
        logger().warn("notificare: testul renunțat, {} notificări așteaptă deja serverul de notificări", kNoticesWaiting);
        co_return fail(unanswered);
    }
    // Its outcome, or the limit: a receive that ends by its deadline consumes nothing, and an
    // outcome that comes later finds nobody listening.
    auto got = co_await rx.receive_for(limit);
    // Empty means the limit passed; otherwise it holds the outcome, which can itself be an error.
    if (!got) {
        logger().warn("notificare: serverul de notificări nu a răspuns testului în {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        co_return fail(unanswered);
    }
    co_return std::move(*got);
}

// Holds the mutex just to take the next notice and shows it unlocked, so callers can keep queueing
// while the server is slow.
void DesktopHost::show_waiting(Shared& shared) {
    auto& notices = shared.notices;
    for (;;) {
        Notice next;
        {
            std::lock_guard lock(notices.mu);
            if (notices.waiting.empty()) {
                // Cleared under the same lock that saw the queue empty. With a gap between the
                // two, a notice could arrive, find the flag still set, and stay in the queue with
                // no job to show it.
                notices.showing = false;
                return;
            }
            next = std::move(notices.waiting.front());
            notices.waiting.pop_front();
            // Being shown now: a test asked for from here on is another one, for the server's
            // answer after this.
            if (next.told && next.told == notices.test_waiting) notices.test_waiting.reset();
        }
        // A settings change since it was asked for counts too.
        Result<bool> shown = false;
        // An exception leaving this loop would keep the showing flag set, and later notices would
        // never start a job; it becomes an ordinary failure instead.
        try {
            shown = shared.notify(next.kind, next.title, next.body);
        } catch (const std::exception& e) {
            shown = fail(AppError::make(ErrorCode::internal, i18n::format(kNotifyFailed, e.what())));
        }
        if (!shown) logger().warn("notificare: {}", shown.error().message);
        if (next.told) {
            // Needs no lock: test_waiting was released when this notice was taken, so no further
            // caller can join the list while it is read.
            for (const auto& tell : *next.told) tell(shown);
        }
    }
}

// Compares old and new settings so that the tray is touched only when its own switch or the
// language changed.
void DesktopHost::follow_settings() {
    shared_->state->add_settings_listener(SettingsListener{
        "tray",
        [this](AppState&, const models::Settings& old_s, const models::Settings& new_s) -> Result<void> {
            if (old_s.keep_in_tray != new_s.keep_in_tray) VT_CHECK(set_tray_enabled(new_s.keep_in_tray));
            if (old_s.language != new_s.language) relabel_tray();
            return {};
        }});
}

}  // namespace vortell::app
