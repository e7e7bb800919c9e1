// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::telephony::twilio {

// "vortell.twilio"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("twilio");
    return l;
}

}  // namespace vortell::telephony::twilio
