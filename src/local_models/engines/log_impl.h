// The logger of the local engines, shared by their files. Lines start with the engine's name
// ("whisper: ...", "piper: ...").
#pragma once

#include "core/log.h"

namespace vortell::local_models {

// "vortell.local_engines"
inline spdlog::logger& engines_log() {
    static spdlog::logger& l = log::get("local_engines");
    return l;
}

}  // namespace vortell::local_models
