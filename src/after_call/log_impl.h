// The logger of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::after_call {

// "vortell.after_call"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("after_call");
    return l;
}

}  // namespace vortell::after_call
