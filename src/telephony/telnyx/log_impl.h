// The logger of this area, shared by its files.
#pragma once

#include "core/log.h"

namespace vortell::telephony::telnyx {

// "vortell.telnyx"
inline spdlog::logger& logger() {
    static spdlog::logger& l = log::get("telnyx");
    return l;
}

}  // namespace vortell::telephony::telnyx
