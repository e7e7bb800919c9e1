// The tray icon as a StatusNotifierItem on the session bus, with its menu exported through
// libdbusmenu: "Open Vortell" (id 1), a separator (id 2), "Quit Vortell" (id 3). Activate (a
// left click in the tray host) opens the window; ContextMenu and SecondaryActivate do nothing.
//
// The item is exported whether or not a tray host runs; it registers with
// org.kde.StatusNotifierWatcher whenever one appears. Without one, the absence is logged once and
// the application carries on. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"

namespace vortell::platform::shell {

inline constexpr int kTrayMenuShow = 1;
inline constexpr int kTrayMenuQuit = 3;

class Tray {
public:
    struct Callbacks {
        std::function<void()> show;
        std::function<void()> quit;
    };
    explicit Tray(Callbacks callbacks);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    bool present() const;
    // Present, and a tray host is there to show it (the user can click it).
    bool shown() const;
    // Exports the item and its menu in `lang` (0..3); does nothing when present.
    Result<void> build(int lang);
    // Withdraws the item; does nothing when absent.
    void remove();
    // Replaces the menu labels; does nothing when absent.
    void relabel(int lang);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vortell::platform::shell
