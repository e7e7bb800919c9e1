// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::commands {

// "vortell.commands"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("commands");
    return l;
}

// "vortell.telephony"
inline spdlog::logger& telephony_logger() {
    static spdlog::logger& l = log::get("telephony");
    return l;
}

// "vortell.twilio"
inline spdlog::logger& twilio_logger() {
    static spdlog::logger& l = log::get("twilio");
    return l;
}

}  // namespace vortell::commands
