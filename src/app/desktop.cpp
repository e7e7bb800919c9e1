#include "app/desktop.h"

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

DesktopHost::DesktopHost(AppStatePtr state, platform::shell::Desktop* desktop)
    : state_(std::move(state)), desktop_(desktop) {}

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
    if (desktop_ == nullptr) {
        return fail(ErrorCode::internal, i18n::format(kNotifyFailed, kNoDisplay.get()));
    }
    if (auto shown = desktop_->notify(title, body); !shown) {
        return fail(ErrorCode::internal, i18n::format(kNotifyFailed, shown.error().message));
    }
    return true;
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
