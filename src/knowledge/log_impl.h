// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::knowledge {

// "vortell.knowledge"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("knowledge");
    return l;
}

}  // namespace vortell::knowledge
