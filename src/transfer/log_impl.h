// The logger of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::transfer {

// "vortell.transfer"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("transfer");
    return l;
}

}  // namespace vortell::transfer
