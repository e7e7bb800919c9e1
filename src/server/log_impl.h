// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::server {

// "vortell.server"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("server");
    return l;
}

// "vortell.telephony"
inline spdlog::logger& telephony_logger() {
    static spdlog::logger& l = log::get("telephony");
    return l;
}

}  // namespace vortell::server
