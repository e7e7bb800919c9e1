// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::server::tunnel {

// "vortell.tunnel"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("tunnel");
    return l;
}

}  // namespace vortell::server::tunnel
