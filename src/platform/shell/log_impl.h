// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::platform::shell {

// "vortell.shell"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("shell");
    return l;
}

// "vortell.shell.tray"
inline spdlog::logger& tray_logger() {
    static spdlog::logger& l = log::get("shell.tray");
    return l;
}

}  // namespace vortell::platform::shell
