// The logger of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::telephony::zadarma {

// "vortell.zadarma"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("zadarma");
    return l;
}

}  // namespace vortell::telephony::zadarma
