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

// "vortell.engine.frames": the frame clock's lines (a lane late or on time again, a call's job held
// up or dropped, the watchdog's hand-overs). The lanes and the watchdog pass every call's frames,
// and a synchronous line would make them wait for the outputs' lock, the log file's rotation or a
// standard output nobody reads, exactly when the machine is busy: so it writes in the background,
// as the sessions' does. The process's first background logger starts the writer's thread, which
// keeps the priority of the thread that asked: `FrameClock::start` asks from the start-up thread.
inline spdlog::logger& frames_logger() {
    static spdlog::logger& l = log::get_async("engine.frames");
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
