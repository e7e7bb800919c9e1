// The loggers of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::providers {

// "vortell.providers"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("providers");
    return l;
}

}  // namespace vortell::providers
