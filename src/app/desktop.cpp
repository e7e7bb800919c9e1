#include "app/desktop.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "app/log_impl.h"
#include "core/i18n.h"
#include "core/log.h"
#include "platform/shell/shell.h"

namespace vortell::app {
namespace {

constexpr i18n::Text kNotifyFailed{
    "Notificarea nu a putut fi afișată: {}",
    "Couldn't show the notification: {}",
    "Impossibile mostrare la notifica: {}",
    "No se pudo mostrar la notificación: {}",
};

constexpr i18n::Text kNoDisplay{
    "nu există ecran",
    "no display",
    "nessuno schermo",
    "no hay pantalla",
};

}  // namespace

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
    : state_(std::move(state)), desktop_(desktop), notices_ex_(notices), test_show_(std::move(test_show)) {}

Result<void> DesktopHost::set_tray_enabled(bool on) {
    if (desktop_ == nullptr) return {};
    return desktop_->set_tray_enabled(on);
}

void DesktopHost::relabel_tray() {
    if (desktop_ != nullptr) desktop_->relabel_tray();
}

void DesktopHost::show_main() {
    if (desktop_ != nullptr) desktop_->show_main();
}

Result<bool> DesktopHost::notify(NotifyKind kind, const std::string& title, const std::string& body) {
    if (!notification_allowed(state_->settings(), kind)) return false;
    if (desktop_ == nullptr && !test_show_) {
        return fail(ErrorCode::internal, i18n::format(kNotifyFailed, kNoDisplay.get()));
    }
    if (auto shown = test_show_ ? test_show_(title, body) : desktop_->notify(title, body); !shown) {
        return fail(ErrorCode::internal, i18n::format(kNotifyFailed, shown.error().message));
    }
    return true;
}

bool DesktopHost::notify_later(NotifyKind kind, std::string title, std::string body) {
    if (!notification_allowed(state_->settings(), kind)) return false;
    {
        std::lock_guard lock(notices_.mu);
        if (notices_.waiting.size() >= kNoticesWaiting) {
            logger().warn("notificare: renunțată, {} așteaptă deja serverul de notificări", kNoticesWaiting);
            return true;
        }
        notices_.waiting.push_back(Notice{kind, std::move(title), std::move(body)});
        if (std::exchange(notices_.showing, true)) return true;
    }
    boost::asio::post(notices_ex_, [this] { show_waiting(); });
    return true;
}

void DesktopHost::show_waiting() {
    for (;;) {
        Notice next;
        {
            std::lock_guard lock(notices_.mu);
            if (notices_.waiting.empty()) {
                notices_.showing = false;
                return;
            }
            next = std::move(notices_.waiting.front());
            notices_.waiting.pop_front();
        }
        // A settings change since it was asked for counts too.
        try {
            if (auto shown = notify(next.kind, next.title, next.body); !shown) {
                logger().warn("notificare: {}", shown.error().message);
            }
        } catch (const std::exception& e) {
            logger().warn("notificare: {}", e.what());
        }
    }
}

void DesktopHost::follow_settings() {
    state_->add_settings_listener(SettingsListener{
        "tray",
        [this](AppState&, const models::Settings& old_s, const models::Settings& new_s) -> Result<void> {
            if (old_s.keep_in_tray != new_s.keep_in_tray) VT_CHECK(set_tray_enabled(new_s.keep_in_tray));
            if (old_s.language != new_s.language) relabel_tray();
            return {};
        }});
}

}  // namespace vortell::app
