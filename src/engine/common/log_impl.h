// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::engine {

// "vortell.engine"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("engine");
    return l;
}

// "vortell.engine.reply"
inline spdlog::logger& reply_logger() {
    static spdlog::logger& l = log::get("engine.reply");
    return l;
}

// "vortell.engine.session": its lines include those of caller frames (barge-in, short sounds),
// so it writes in the background and a call's thread never waits for the log file.
inline spdlog::logger& session_logger() {
    static spdlog::logger& l = log::get_async("engine.session");
    return l;
}

// "vortell.engine.voice"
inline spdlog::logger& voice_logger() {
    static spdlog::logger& l = log::get("engine.voice");
    return l;
}

// "vortell.engine.webhooks"
inline spdlog::logger& webhooks_logger() {
    static spdlog::logger& l = log::get("engine.webhooks");
    return l;
}

}  // namespace vortell::engine
