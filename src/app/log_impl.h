// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::app {

// "vortell.app"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("app");
    return l;
}

}  // namespace vortell::app
