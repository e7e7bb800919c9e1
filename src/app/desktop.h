// The application's side of the desktop shell: what the core asks of the window, the tray and
// the notifications, whether or not a display exists. Without one every window and tray
// operation does nothing and notifications fail with the localised error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

class DesktopHost {
public:
    // `desktop` may be null (no display).
    DesktopHost(AppStatePtr state, platform::shell::Desktop* desktop);

    // Posts the tray switch to the main thread; fails only when it cannot be posted.
    Result<void> set_tray_enabled(bool on);
    void relabel_tray();
    void show_main();
    // Shows a notification when the settings allow its kind: true shown, false filtered out;
    // `internal` "Couldn't show the notification: {}" when no notification server takes it.
    Result<bool> notify(NotifyKind kind, const std::string& title, const std::string& body);

    // Keeps the tray in step with keep-in-tray and the UI language.
    void follow_settings();

private:
    AppStatePtr state_;
    platform::shell::Desktop* desktop_;
};

}  // namespace vortell::app
